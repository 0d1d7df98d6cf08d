/*
 * Turns accepted interest records into subscriptions and sends what follows from them. Local
 * streams are admitted into the sensing window. For remote streams, the last held delivery is
 * replayed to the new peer and the interest is forwarded to the serving node.
 * handle_sensing_interest upserts into the table and branches on the outcome, while
 * apply_sensing_update acts on the window's admission result. A too-short interval raises the
 * table floor, signs a notice for removed subscribers, and re-admits or deactivates the window
 * entry. Table changes followed by sync_consumed run under the registration lock, and
 * fan_out_delivery and send_sensing_withdraw serve the receive path as well.
 */
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"

#include <algorithm>

namespace qel::mesh {

namespace {

using sensing::IntervalChange;
using sensing::SensingSubscriber;
using sensing::UpsertOutcome;

// Cap on the forward window: forward_window_nanos never exceeds 100 ms worth of nanoseconds.
constexpr Duration kMaxForwardWindow = Duration::from_millis(100);

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Targets of kind Any, Id32 or Tags count as broad for the broad-target statistics; every other
// kind does not.
bool broad(const sensing::SensingTarget& target) {
  using K = sensing::SensingTarget::Kind;
  return target.kind == K::Any || target.kind == K::Id32 || target.kind == K::Tags;
}

// paced selects the paced stream: replays go unpaced and floor notices paced. An encode failure
// drops the delivery silently.
void send_delivery(const SensingContext& ctx, uint64_t peer, const sensing::SensingDelivery& delivery, bool paced) {
  const auto bytes = sensing::sensing_record_encode(delivery);
  if (!bytes) return;
  ctx.send(peer, paced ? kPacedDeliveryStream : kUnpacedDeliveryStream, kSensingDeliverySubprotocol, *bytes);
}

void send_message(const SensingContext& ctx, uint64_t node, const sensing::SensingMessage& message) {
  const auto bytes = message.encode();
  if (!bytes) return;
  ctx.send(node, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
}

// Whether the authority an organisation-scoped interest was checked under is still the node's.
bool authority_unchanged(const SensingContext& ctx, const AuthorityStamp& stamp) {
  // A failed capture counts as changed, so the interest is dropped.
  const auto now = capture_authority_state(ctx.authority);
  return now && authority_state_equal(stamp, *now);
}

// The relay path of an accepted subscription to another node's stream.
void relay_subscription(const SensingContext& ctx, const sensing::InterestRecord& record, const sensing::SensingKey& key,
                        uint64_t peer, Duration lease, MonoTime now) {
  const sensing::StreamSubscriber pair{key, SensingSubscriber::peer(peer)};
  const std::optional<sensing::SensingDelivery> replay =
      ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) -> std::optional<sensing::SensingDelivery> {
        // Only a subscriber new to this stream gets a replay. A refresh from a peer that already
        // has delivery state gets nothing resent.
        if (state.subscriber_states.contains(pair)) return std::nullopt;
        const auto latest = state.latest.find(key);
        if (latest == state.latest.end()) return std::nullopt;
        // The replayed delivery is recorded as served at its epoch and seq with the subscription's
        // interval.
        sensing::SubscriberDeliveryState served = sensing::SubscriberDeliveryState::fresh(now);
        served.serve(latest->second.epoch, latest->second.seq, latest->second.status, record.interval, now);
        state.subscriber_states.emplace(pair, served);
        return latest->second;
      });
  // Sent after the delivery state's with call has returned.
  if (replay) send_delivery(ctx, peer, *replay, false);

  // With no effective interval left, there is nothing to ask upstream.
  const sensing::OptDuration effective = ctx.sensing.table->effective_interval(key, now);
  if (!effective) return;
  ctx.sensing.delivery->set_upstream_interval(key, effective);
  // Forwarding is limited per (serving node, interest key) to one per forward window.
  if (!ctx.sensing.forward_log->should_forward(key.node, key.interest_key, forward_window_nanos(lease), now)) return;
  if (const auto message = build_forward_message(record.addressed_to(key.node, *effective, lease), ctx)) {
    send_message(ctx, key.node, *message);
  }
}

// Re-derives the stream's consumed lease, advancing the generation when its health moved.
void sync_consumed(const SensingContext& ctx, const sensing::SensingKey& key, MonoTime now) {
  // Both callers in this file hold the registration lock around this.
  if (sensing::sync_consumed(*ctx.sensing.table, *ctx.sensing.delivery, key, now)) ctx.bump_generation();
}

}  // namespace

// The window is halve(lease), capped at 100 ms, in nanoseconds. A lease whose halve is 30 ms gives
// 30,000,000. Any larger lease gives 100,000,000, well inside uint32.
uint32_t forward_window_nanos(Duration lease) {
  return static_cast<uint32_t>(std::min(sensing::halve(lease), kMaxForwardWindow).to_nanos().count());
}

void handle_sensing_interest(const SensingContext& ctx, const sensing::InterestRecord& record,
                             const AuthorityStamp* org_stamp, uint64_t peer, MonoTime now) {
  const SensingSettings& s = ctx.settings;
  // A record without a node, with a zero or over-long interval, or with a zero TTL is dropped
  // silently.
  if (!record.node || record.interval.is_zero() || record.interval > s.max_interval || record.ttl.is_zero()) return;
  // lease = min(ttl, max_interval): a 90 s ttl with a 60 s max gives 60 s.
  const Duration lease = std::min(record.ttl, s.max_interval);
  const sensing::SensingKey key{record.interest.name, sensing::sensing_interest_key(record.interest), *record.node};
  const SensingSubscriber subscriber = SensingSubscriber::peer(peer);

  const std::optional<UpsertOutcome> upserted =
      ctx.sensing.table->with([&](sensing::SensingTable& table) -> std::optional<UpsertOutcome> {
        // Plain records are scoped under their org_key. Org-scoped ones use the audience key
        // derived from it, and only while the authority captured at receipt is still current. A
        // stamp on a plain record, or none on a scoped one, drops the record.
        sensing::Key32 scope = record.org_key;
        if (record.org_scoped) {
          if (!org_stamp) return std::nullopt;
          if (!authority_unchanged(ctx, *org_stamp)) {
            count(ctx.sensing.stats->org_authority_changed);
            return std::nullopt;
          }
          scope = sensing::org_audience_key_for(record.org_key);
        } else if (org_stamp) {
          return std::nullopt;
        }
        return table.upsert_subscription(key, subscriber, record.interval, lease, scope, now);
      });
  if (!upserted) return;
  const UpsertOutcome outcome = *upserted;

  const bool served_here = key.node == ctx.node_id;
  switch (outcome.kind) {
    case UpsertOutcome::Kind::Refused:
      count(ctx.sensing.stats->subscription_refused);
      return;
    // Only the serving node answers a below-floor subscription, using a floor notice from the
    // enabled window at the current revision. A relaying node stays silent.
    case UpsertOutcome::Kind::BelowFloor: {
      if (!served_here) return;
      count(ctx.sensing.stats->floor_answered);
      const uint64_t revision = ctx.sensing.revision->load(std::memory_order_acquire);
      std::optional<sensing::UnsignedDelivery> notice =
          ctx.sensing.window->with([&](sensing::SensingWindow& window) -> std::optional<sensing::UnsignedDelivery> {
            if (!window.enabled()) return std::nullopt;
            return window.floor_notice(record.interest, outcome.floor, revision);
          });
      if (!notice) return;
      send_floor_notice(ctx, std::move(*notice), peer);
      return;
    }
    case UpsertOutcome::Kind::Accepted:
      break;
  }

  if (served_here) {
    // Every broad subscription served here counts as served, and also as shared once the stream
    // has at least two live peers.
    if (broad(record.interest.target)) {
      count(ctx.sensing.stats->broad_target_served);
      if (ctx.sensing.table->live_peers_at_least(key, 2, now)) count(ctx.sensing.stats->broad_target_shared);
    }
    apply_sensing_update(ctx, key, record.interest, subscriber, now);
    return;
  }
  // An accepted upsert that cleared the stream's interval is withdrawn upstream instead of
  // relayed.
  if (outcome.change.kind == IntervalChange::Kind::Cleared) {
    send_sensing_withdraw(ctx, key);
    return;
  }
  relay_subscription(ctx, record, key, peer, lease, now);
}

void apply_sensing_update(const SensingContext& ctx, const sensing::SensingKey& key,
                          const sensing::SensingInterest& interest, const SensingSubscriber& subscriber,
                          MonoTime now) {
  const sensing::OptDuration effective = ctx.sensing.table->effective_interval(key, now);
  if (!effective) return;

  uint64_t generation = 0;
  // generation is read at admission, inside the same window call, and later given to deactivate
  // when a raised floor clears the stream.
  const std::optional<sensing::AdmitOutcome> admission =
      ctx.sensing.window->with([&](sensing::SensingWindow& window) -> std::optional<sensing::AdmitOutcome> {
        if (!window.enabled()) return std::nullopt;
        generation = window.generation();
        return window.admit(interest, *effective, now);
      });
  if (!admission) return;
  const sensing::AdmitOutcome admitted = *admission;

  switch (admitted.kind) {
    case sensing::AdmitOutcome::Kind::Admitted:
      // The serving task is woken, and no answer is sent.
      ctx.sensing.notifier->notify_one();
      return;
    case sensing::AdmitOutcome::Kind::Full: {
      // The subscription just accepted is withdrawn again; nothing is answered.
      wire::MutexLock registration(*ctx.sensing.registration_lock);
      (void)ctx.sensing.table->drain_matching(key.interest_key, key.node, subscriber, now);
      // The consumed lease is re-derived under the same registration lock as the drain.
      sync_consumed(ctx, key, now);
      return;
    }
    case sensing::AdmitOutcome::Kind::BelowMinimum:
      break;
  }

  // The window needs a longer interval than asked. The table floor is raised to that minimum under
  // the registration lock, and subscribers that fall below it are listed in floored.removed.
  const Duration minimum = admitted.minimum;
  count(ctx.sensing.stats->floor_answered);
  sensing::FloorOutcome floored;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    floored = ctx.sensing.table->set_floor(key, minimum, now);
    sync_consumed(ctx, key, now);
  }
  const uint64_t revision = ctx.sensing.revision->load(std::memory_order_acquire);
  // The notice and the window update happen in one window call: a new interval re-admits the
  // interest, while a cleared one deactivates it under the admission generation.
  std::optional<sensing::UnsignedDelivery> notice =
      ctx.sensing.window->with([&](sensing::SensingWindow& window) -> std::optional<sensing::UnsignedDelivery> {
        if (!window.enabled()) return std::nullopt;
        std::optional<sensing::UnsignedDelivery> out = window.floor_notice(interest, minimum, revision);
        if (floored.change.kind == IntervalChange::Kind::Set) {
          (void)window.admit(interest, floored.change.interval, now);
        } else if (floored.change.kind == IntervalChange::Kind::Cleared) {
          window.deactivate(key.interest_key, generation);
        }
        return out;
      });
  // The serving task is woken even when no notice results.
  ctx.sensing.notifier->notify_one();
  if (!notice) return;
  const auto signed_notice = sensing::sign_sensing_attestation(*ctx.keypair, std::move(*notice));
  if (!signed_notice) return;
  const auto bytes = sensing::sensing_record_encode(*signed_notice);
  if (!bytes) return;
  bool relayed = false;
  // Removed peers get the signed notice on the paced stream. Any removed Relay subscriber leads to
  // a single apply_sensing_delivery call, however many relays were removed.
  for (const SensingSubscriber& removed : floored.removed) {
    if (removed.kind() == SensingSubscriber::Kind::Peer) {
      ctx.send(removed.node(), kPacedDeliveryStream, kSensingDeliverySubprotocol, *bytes);
    } else if (removed.kind() == SensingSubscriber::Kind::Relay) {
      relayed = true;
    }
  }
  if (relayed) apply_sensing_delivery(ctx, key, minimum, *bytes, now);
}

// The notice is signed with the node's keypair and sent paced; a signing failure sends nothing.
void send_floor_notice(const SensingContext& ctx, sensing::UnsignedDelivery record, uint64_t peer) {
  const auto signed_notice = sensing::sign_sensing_attestation(*ctx.keypair, std::move(record));
  if (!signed_notice) return;
  send_delivery(ctx, peer, *signed_notice, true);
}

std::optional<sensing::SensingMessage> build_forward_message(const sensing::InterestRecord& record,
                                                             const SensingContext& ctx) {
  // A record without a node has no one to address.
  if (!record.node) return std::nullopt;
  if (!record.org_scoped) return sensing::interest_message(record.interest, *record.node, record.interval, record.ttl);
  // A wall-clock reading of 0 is passed as no time. An org-scoped message carries the owner
  // certificate of this node's loaded audience authority, not the block that was received.
  const uint64_t now_unix = identity::unix_seconds(ctx.clock->wall());
  const auto loaded = load_audience_authority(ctx.authority, ctx.keypair->entity_id(), record.org_key,
                                              now_unix > 0 ? std::optional<uint64_t>(now_unix) : std::nullopt);
  if (!loaded) return std::nullopt;
  return sensing::org_interest_message(record.interest, *record.node, record.interval, record.ttl,
                                       loaded->authority->config().owner_cert.encode());
}

void send_sensing_withdraw(const SensingContext& ctx, const sensing::SensingKey& key) {
  // A stream asked of a relay is withdrawn there; its route ends with it.
  const uint64_t to = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    // The route entry is erased, so a repeated withdrawal of the same stream goes to the serving
    // node itself.
    auto& routes = state.relayed_through;
    const auto it = routes.find(key);
    if (it == routes.end()) return key.node;
    const uint64_t relay = it->second;
    routes.erase(it);
    return relay;
  });
  send_message(ctx, to, sensing_withdraw_message(key));
}

// Only kind, interest_key and notice_node are set; these two keys are what receive_withdraw drains
// by.
sensing::SensingMessage sensing_withdraw_message(const sensing::SensingKey& key) {
  sensing::SensingMessage withdraw;
  withdraw.kind = 2;
  withdraw.interest_key = key.interest_key;
  withdraw.notice_node = key.node;
  return withdraw;
}

// Each decision is rechecked against the latest held delivery. Local subscribers update their
// continuity record, Peer subscribers get the held delivery sent after the with call returns, and
// other kinds get nothing. The generation is bumped once at the end if any continuity record
// changed.
void fan_out_delivery(const SensingContext& ctx, const std::vector<sensing::DeliveryDecision>& decisions, MonoTime now) {
  bool changed = false;
  for (const sensing::DeliveryDecision& d : decisions) {
    const std::optional<sensing::SensingDelivery> stored =
        ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) -> std::optional<sensing::SensingDelivery> {
          const auto it = state.latest.find(d.key);
          // A newer delivery replaced the decided one: the decision is dropped.
          if (it == state.latest.end() || it->second.epoch != d.summary.epoch || it->second.seq != d.summary.seq) {
            return std::nullopt;
          }
          if (d.subscriber.is_local()) {
            changed = sensing::ContinuityRecord::observe(state.consumed, d.key, it->second, d.paced,
                                                         it->second.interval, ctx.settings.multiplier, now) ||
                      changed;
          } else if (d.subscriber.kind() == SensingSubscriber::Kind::Peer) {
            return it->second;
          }
          return std::nullopt;
        });
    if (stored) send_delivery(ctx, d.subscriber.node(), *stored, d.paced);
  }
  if (changed) ctx.bump_generation();
}

}  // namespace qel::mesh
