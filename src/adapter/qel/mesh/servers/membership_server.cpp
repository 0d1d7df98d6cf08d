/*
 * Dispatches decoded membership messages. A Subscribe passes the reject cache, the rate limiter,
 * the per-peer channel bound and `decide_subscribe` in turn. An Unsubscribe removes the sender's
 * subscription from the guard, the accepted chains and the roster. An Ack completes a pending
 * outbound request. Every refusal goes through `refuse`, which remembers it, strikes the sender
 * unless the reason is rate limiting or the channel bound, and sends a negative ack.
 */
#include "src/adapter/qel/mesh/servers/membership_server.hpp"

#include "src/adapter/qel/mesh/servers/membership_decision.hpp"

namespace qel::mesh {
namespace {

using wire::MembershipRejectReason;
using wire::MembershipView;

void refuse(const MembershipContext& ctx, uint64_t sender, uint64_t request_id, MembershipRejectReason reason,
            MonoTime now) {
  // The result of `remember` is ignored. A refusal it could not keep is simply evaluated again on
  // retry.
  ctx.requests.reject_cache->remember(sender, request_id, reason, now, ctx.settings.cache_lifetime);
  // Being over the rate limit or the channel bound earns no further strike, so a blocked peer's
  // retries do not extend its block.
  if (reason != MembershipRejectReason::RateLimited && reason != MembershipRejectReason::TooManyChannels) {
    record_membership_strike(sender, *ctx.requests.limiter, ctx.settings.limits, now);
  }
  ctx.replies->send_ack(sender, request_id, false, reason);
}

void subscribe(const MembershipContext& ctx, uint64_t sender, const MembershipView& m,
               const std::function<void()>& between) {
  const MonoTime now = ctx.clock->now();
  // A cached refusal is answered as it stands, without evaluation, a strike or a new cache entry.
  if (auto cached = ctx.requests.reject_cache->lookup(sender, m.request_id, now, ctx.settings.cache_lifetime)) {
    ctx.replies->send_ack(sender, m.request_id, false, *cached);
    return;
  }
  if (membership_peer_blocked(sender, *ctx.requests.limiter, ctx.settings.limits.limit, now)) {
    refuse(ctx, sender, m.request_id, MembershipRejectReason::RateLimited, now);
    return;
  }
  const channel::ChannelRoster& roster = *ctx.channels.roster;
  // A peer at the bound may still subscribe again to a channel it already holds.
  if (!roster.holds(sender, m.channel) && roster.channel_count(sender) >= ctx.settings.max_channels_per_peer) {
    refuse(ctx, sender, m.request_id, MembershipRejectReason::TooManyChannels, now);
    return;
  }

  const wire::ChannelName channel = wire::validate_channel_name(m.channel).value();
  SubscribeDecision decision = decide_subscribe(ctx, SubscribeRequest{sender, channel, m.token, m.queue_group});
  if (!decision.admitted()) {
    refuse(ctx, sender, m.request_id, *decision.refusal, now);
    return;
  }
  // The same name hash keys the chain here and on Unsubscribe, so the two stay paired.
  const uint64_t hash = channel::channel_hash(m.channel);
  if (decision.chain) ctx.channels.accepted_chains->insert(sender, hash, std::move(*decision.chain));
  ctx.channels.guard->insert(sender, channel);
  // The hook runs after the chain and guard inserts but before the roster insert.
  if (between) between();
  ctx.channels.roster->insert(sender, channel, m.queue_group);
  // The session it came on may have gone since it was dispatched, and what goes with a session
  // (the departure, the removal after the session left the table) may have run before the inserts
  // above: a sender that holds no session keeps none of them.
  if (!ctx.sessions.table->with_read(sender, [](const SessionTableEntry&) {})) {
    // Undoes the three inserts, so a departed sender holds nothing from this request and gets no
    // ack.
    ctx.channels.roster->remove(channel::Subscription{channel, channel::kPeerSubscriptionHandle}, sender);
    ctx.channels.guard->remove(sender, channel);
    if (decision.chain) ctx.channels.accepted_chains->remove(sender, hash);
    return;
  }
  // Strikes are cleared only for an admission whose session still exists.
  ctx.requests.limiter->clear(sender);
  ctx.replies->send_ack(sender, m.request_id, true, std::nullopt);
}

void unsubscribe(const MembershipContext& ctx, uint64_t sender, const MembershipView& m) {
  const wire::ChannelName channel = wire::validate_channel_name(m.channel).value();
  ctx.channels.guard->remove(sender, channel);
  ctx.channels.accepted_chains->remove(sender, channel::channel_hash(m.channel));
  ctx.channels.roster->remove(channel::Subscription{channel, channel::kPeerSubscriptionHandle}, sender);
  // The ack is positive whether or not the sender held the channel.
  ctx.replies->send_ack(sender, m.request_id, true, std::nullopt);
}

}  // namespace

void handle_membership_event(const MembershipContext& ctx, uint64_t sender, std::span<const uint8_t> event,
                             const std::function<void()>& between) {
  const auto m = wire::MembershipMessage::decode_view(event);
  // An undecodable event is dropped without any ack.
  if (!m) return;
  switch (m->tag) {
    case MembershipView::Tag::Subscribe: subscribe(ctx, sender, *m, between); return;
    case MembershipView::Tag::Unsubscribe: unsubscribe(ctx, sender, *m); return;
    case MembershipView::Tag::Ack:
      // The ack's sender is passed along with its request id to complete the outbound request.
      ctx.requests.membership->complete(m->request_id, sender, MembershipAnswer{m->request_id, m->accepted, m->reason});
      return;
  }
}

}  // namespace qel::mesh
