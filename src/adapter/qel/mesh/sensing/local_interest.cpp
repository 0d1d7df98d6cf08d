/*
 * Turns a `LocalInterestChange` into updates of the local subscription table and a plan of what to
 * send. `register_local_interest` checks the request, then `register_interest` upserts the local
 * subscriber under `registration_lock` and the table's lock and creates the continuity records. A
 * stream on this node then goes to `serve_here`, which admits it into the sensing window; a stream
 * on another node goes to `ask_remote`, which replays the latest delivery and asks the serving
 * node or plans for an audience. `withdraw_interest` drains the local subscriber and collects
 * withdrawals, and `send_to_audience` later sends a plan's organisation interest and withdrawals.
 */
#include "src/adapter/qel/mesh/sensing/local_interest.hpp"

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace qel::mesh {

namespace {

using sensing::IntervalChange;
using sensing::SensingSubscriber;
using E = LocalInterestError;
using R = Result<LocalInterestPlan, LocalInterestError>;

// For example, 1.5 s formats as "1.500000000s".
std::string seconds(Duration d) { return fmt::format("{}.{:09}s", d.secs(), d.subsec_nanos()); }

// Relaxed ordering is enough: these are statistics counters that order nothing else.
void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// `drop` sets `drop_registration`; `floor` matters only for a below-floor error.
R fail(E::Kind kind, bool drop = false, Duration floor = {}) {
  return R(Err{E{.kind = kind, .floor = floor, .drop_registration = drop}});
}

R empty_plan(uint64_t node, bool queued = false) { return R(LocalInterestPlan{.node = node, .queued = queued}); }

// Re-derives the stream's consumed lease; the generation moves when its health did.
void sync_consumed(const SensingContext& ctx, const sensing::SensingKey& key, MonoTime now) {
  // The generation moves only when the shared helper reports that the stream's consumed health
  // changed.
  if (sensing::sync_consumed(*ctx.sensing.table, *ctx.sensing.delivery, key, now)) ctx.bump_generation();
}

// Sends one event through the send queue when asked and there is one, else spawned.
void send_event(const SensingContext& ctx, bool queued, uint64_t to, std::span<const uint8_t> event) {
  // The send queue is used only when it is asked for and one is set; otherwise the message goes
  // through `ctx.send`.
  const SensingSendFn& fn = queued && ctx.queue ? ctx.queue : ctx.send;
  fn(to, kSensingInterestStream, kSensingInterestSubprotocol, event);
}

// A stream this node serves itself: into the window at the effective interval.
R serve_here(const SensingContext& ctx, const sensing::SensingKey& key, const sensing::SensingInterest& interest,
             Duration effective, uint64_t generation, MonoTime now) {
  const sensing::AdmitOutcome admitted = ctx.sensing.window->with([&](sensing::SensingWindow& window) {
    // An off window admits everything (an empty outcome is an admission).
    return window.enabled() ? window.admit(interest, effective, now) : sensing::AdmitOutcome{};
  });
  // `Full` drains the just-upserted local subscription again and asks for the registration to be
  // dropped. `BelowMinimum` falls through to set the stream's floor.
  switch (admitted.kind) {
    case sensing::AdmitOutcome::Kind::Admitted:
      ctx.sensing.notifier->notify_one();
      return empty_plan(key.node);
    case sensing::AdmitOutcome::Kind::Full:
      (void)ctx.sensing.table->drain_matching(key.interest_key, key.node, SensingSubscriber::local_interest(), now);
      sync_consumed(ctx, key, now);
      return fail(E::Kind::WindowRefused, true);
    case sensing::AdmitOutcome::Kind::BelowMinimum:
      break;
  }
  const Duration minimum = admitted.minimum;
  count(ctx.sensing.stats->local_window_floor);
  // The window's minimum becomes the stream's floor in the table. The window then admits the
  // interval that results, or deactivates the stream when the floor cleared it.
  const sensing::FloorOutcome floored = ctx.sensing.table->set_floor(key, minimum, now);
  ctx.sensing.window->with([&](sensing::SensingWindow& window) {
    if (!window.enabled()) return;
    if (floored.change.kind == IntervalChange::Kind::Set) {
      (void)window.admit(interest, floored.change.interval, now);
    } else if (floored.change.kind == IntervalChange::Kind::Cleared) {
      // Deactivated, not removed: the entry keeps its sequence for a later admission.
      window.deactivate(key.interest_key, generation);
    }
  });
  ctx.sensing.notifier->notify_one();
  sync_consumed(ctx, key, now);
  // The error carries the minimum and asks for the registration to be dropped; this differs from a
  // table floor refusal, which keeps it.
  return fail(E::Kind::IntervalBelowFloor, true, minimum);
}

// A stream another node serves: the latest delivery replayed once to the consumed lease, then the
// interest asked of the serving node (or planned for the audience).
// `registration` (held) is released before anything is sent.
R ask_remote(const SensingContext& ctx, std::unique_lock<std::mutex>& registration, const sensing::SensingKey& key,
             const std::shared_ptr<const sensing::SensingInterest>& interest, Duration requested,
             sensing::OptDuration effective, sensing::OptDuration local, bool audience, bool org_scoped, MonoTime now) {
  const bool changed = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    const sensing::StreamSubscriber pair{key, SensingSubscriber::local_interest()};
    const auto latest = state.latest.find(key);
    // The latest delivery is replayed only once: when the local subscriber has no delivery state
    // yet and a latest delivery exists. It uses the local interval, else the requested one.
    if (state.subscriber_states.contains(pair) || latest == state.latest.end()) return false;
    sensing::SubscriberDeliveryState served = sensing::SubscriberDeliveryState::fresh(now);
    served.serve(latest->second.epoch, latest->second.seq, latest->second.status, local.value_or(requested), now);
    state.subscriber_states.emplace(pair, served);
    return sensing::ContinuityRecord::observe(state.consumed, key, latest->second, false, local.value_or(requested),
                                              ctx.settings.multiplier, now);
  });
  if (changed) ctx.bump_generation();
  // With no effective interval there is nothing to ask the serving node for.
  if (!effective) return empty_plan(key.node);
  const Duration lease = ctx.settings.max_interval;
  // The forward log skips asking the same node for the same interest again within a window derived
  // from the lease.
  if (!ctx.sensing.forward_log->should_forward(key.node, key.interest_key, forward_window_nanos(lease), now)) {
    return empty_plan(key.node);
  }
  // For an audience nothing is sent here: the plan carries the interest, the effective interval
  // and the lease for `send_to_audience`, queued when it is organisation-scoped.
  if (audience) {
    return R(LocalInterestPlan{
        .node = key.node, .interest = interest, .duration_c = *effective, .duration_d = lease, .queued = org_scoped});
  }
  const auto bytes = sensing::interest_message(*interest, key.node, *effective, lease).encode();
  // Released before the send so no send runs under the registration lock; a message that fails to
  // encode is not sent.
  registration.unlock();
  if (bytes) ctx.send(key.node, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
  return empty_plan(key.node);
}

R register_interest(const SensingContext& ctx, uint64_t node, const std::shared_ptr<const sensing::SensingInterest>& interest,
                    Duration requested, const AudienceBinding* audience, bool org_scoped) {
  const sensing::SensingKey key{interest->name, sensing::sensing_interest_key(*interest), node};
  // An audience interest is scoped to its audience key, any other to this node's sensing root.
  const sensing::Key32 scope = audience ? audience->audience.audience_key : ctx.settings.root;
  const MonoTime now = ctx.clock->now();
  // The window generation is taken before the locks and is used if the stream is later deactivated
  // in `serve_here`.
  const uint64_t generation = ctx.sensing.window->generation();

  std::unique_lock registration(*ctx.sensing.registration_lock);
  sensing::UpsertOutcome outcome;
  sensing::OptDuration effective;
  sensing::OptDuration local;
  const bool authority_held = ctx.sensing.table->with([&](sensing::SensingTable& table) {
    // The authority is compared under the table's lock, so the upsert happens only under the
    // authority state the audience was loaded with.
    if (audience) {
      const auto current = capture_authority_state(ctx.authority);
      if (!current || !authority_state_equal(audience->stamp, *current)) {
        count(ctx.sensing.stats->local_authority_changed);
        return false;
      }
    }
    outcome = table.upsert_subscription(key, SensingSubscriber::local_interest(), requested, ctx.settings.max_interval,
                                        scope, now);
    effective = table.effective_interval(key, now);
    local = table.local_interval(key, now);
    return true;
  });
  if (!authority_held) return fail(E::Kind::AuthorityChanged);
  switch (outcome.kind) {
    // A table floor refusal keeps the registration (`drop` false), unlike the window's floor in
    // `serve_here`.
    case sensing::UpsertOutcome::Kind::BelowFloor: return fail(E::Kind::IntervalBelowFloor, false, outcome.floor);
    case sensing::UpsertOutcome::Kind::Refused: return fail(E::Kind::SubscriptionRefused);
    case sensing::UpsertOutcome::Kind::Accepted: break;
  }
  ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    (void)sensing::ContinuityRecord::lookup_with_interval(state.upstream, key, effective);
    if (local) (void)sensing::ContinuityRecord::create(state.consumed, key, *local, ctx.settings.multiplier, now);
  });
  if (node == ctx.node_id) {
    if (!effective) return empty_plan(node);
    return serve_here(ctx, key, *interest, *effective, generation, now);
  }
  return ask_remote(ctx, registration, key, interest, requested, effective, local, audience != nullptr, org_scoped, now);
}

R withdraw_interest(const SensingContext& ctx, uint64_t node, const sensing::SensingInterest& interest, bool org_scoped) {
  const sensing::Key32 interest_key = sensing::sensing_interest_key(interest);
  const MonoTime now = ctx.clock->now();
  LocalInterestPlan plan{.node = node, .queued = org_scoped};
  bool changed = false;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    // This is none while the window is off, and then streams of this node are not deactivated.
    const std::optional<uint64_t> generation = ctx.sensing.window->enabled_generation();
    const std::vector<sensing::StreamChange> drained =
        ctx.sensing.table->drain_matching(interest_key, node, SensingSubscriber::local_interest(), now);
    for (const sensing::StreamChange& drained_stream : drained) {
      const sensing::SensingKey& key = drained_stream.key;
      const IntervalChange& change = drained_stream.change;
      const sensing::OptDuration local = ctx.sensing.table->local_interval(key, now);
      ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
        if (const auto it = state.consumed.find(key); it != state.consumed.end()) {
          // With no local interval left the consumed record goes; otherwise its interval changes,
          // and the generation moves only if its health class changed.
          if (!local) {
            state.consumed.erase(it);
            changed = true;
          } else {
            const uint8_t before = it->second.health_class();
            it->second.set_interval(*local);
            changed = changed || it->second.health_class() != before;
          }
        }
        if (change.kind == IntervalChange::Kind::Set) {
          (void)sensing::ContinuityRecord::lookup_with_interval(state.upstream, key, change.interval);
        } else if (change.kind == IntervalChange::Kind::Cleared) {
          sensing::forget_stream(state, key);
        }
      });
      // Only streams whose interval cleared lead to a withdrawal message (another node) or a
      // window deactivation (this node).
      if (change.kind != IntervalChange::Kind::Cleared) continue;
      if (key.node != ctx.node_id) {
        plan.withdrawals.push_back(key);
      } else if (generation) {
        ctx.sensing.window->deactivate_if_enabled(key.interest_key, *generation);
      }
    }
  }
  if (changed) ctx.bump_generation();
  return R(std::move(plan));
}

}  // namespace

LocalInterestChange LocalInterestChange::of(const sensing::MemberRemoval& removal) {
  switch (removal.kind) {
    case sensing::MemberRemoval::Kind::Register: return register_at(removal.interest, removal.interval);
    case sensing::MemberRemoval::Kind::Withdraw: return withdraw(removal.interest);
    case sensing::MemberRemoval::Kind::Keep: break;
  }
  // `Keep`, and any kind not handled above, maps to `keep()`.
  return keep();
}

std::string LocalInterestError::text() const {
  switch (kind) {
    case Kind::SensingDisabled: return "sensing is disabled";
    case Kind::IntervalOutOfRange:
      return fmt::format("interval {} out of range (max {})", seconds(requested), seconds(max));
    case Kind::RootMismatch: return "the interest's owner root is not this node's sensing root";
    case Kind::AuthorityChanged: return "the organisation authority changed";
    case Kind::IntervalBelowFloor: return fmt::format("interval below the stream's floor {}", seconds(floor));
    case Kind::SubscriptionRefused: return "the subscription table refused the subscription";
    case Kind::WindowRefused: return "the sensing window refused the stream";
  }
  return "local interest refused";
}

Result<LocalInterestPlan, LocalInterestError> register_local_interest(const SensingContext& ctx, uint8_t key_kind,
                                                                      uint64_t node, LocalInterestChange change,
                                                                      const AudienceBinding* audience, bool org_scoped) {
  // Key kinds other than 1 yield an empty plan and change nothing.
  if (key_kind != 1) return empty_plan(node);
  switch (change.kind) {
    case LocalInterestChange::Kind::Keep: return empty_plan(node);
    case LocalInterestChange::Kind::Withdraw:
      // A withdrawal with sensing off or without an interest is a no-op, but the plan keeps
      // `queued`.
      if (!ctx.settings.enabled || !change.interest) return empty_plan(node, org_scoped);
      return withdraw_interest(ctx, node, *change.interest, org_scoped);
    case LocalInterestChange::Kind::Register: break;
  }
  if (!ctx.settings.enabled) return fail(E::Kind::SensingDisabled);
  const Duration max = ctx.settings.max_interval;
  // Zero and anything above the longest interval are refused. For example, with a 60 s maximum, a
  // request for 90 s gets `IntervalOutOfRange`.
  if (change.interval.is_zero() || change.interval > max) {
    return R(Err{E{.kind = E::Kind::IntervalOutOfRange, .requested = change.interval, .max = max}});
  }
  if (!change.interest) return fail(E::Kind::SubscriptionRefused);
  // Only interests outside an audience are checked against this node's root; audience interests
  // are matched to the audience key in `send_to_audience`.
  if (!audience && change.interest->owner_root != ctx.settings.root) {
    count(ctx.sensing.stats->local_root_mismatch);
    return fail(E::Kind::RootMismatch);
  }
  return register_interest(ctx, node, change.interest, change.interval, audience, org_scoped);
}

void send_to_audience(const SensingContext& ctx, LocalInterestPlan plan, const sensing::OrgAudience* audience) {
  // The organisation interest is sent only when the audience key is the interest's owner root and
  // its target is exactly the plan's node. Otherwise it is dropped without an error, but the
  // withdrawals below still go out.
  if (audience && plan.interest && audience->audience_key == plan.interest->owner_root &&
      plan.interest->target.eq_canonical(sensing::SensingTarget::for_node(plan.node))) {
    const auto message = sensing::org_interest_message(*plan.interest, plan.node, plan.duration_c, plan.duration_d,
                                                       audience->org_block.encode());
    if (const auto bytes = message.encode()) send_event(ctx, true, plan.node, *bytes);
  }
  plan.interest.reset();
  for (const sensing::SensingKey& key : plan.withdrawals) {
    // Withdrawals use the queue according to the plan's `queued`; the organisation interest above
    // always asks for the queue.
    if (const auto bytes = sensing_withdraw_message(key).encode()) send_event(ctx, plan.queued, key.node, *bytes);
  }
}

}  // namespace qel::mesh
