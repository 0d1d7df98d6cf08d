/*
 * Keeps a relay's per-stream delivery bookkeeping in four structures that its methods change
 * together: the subscription table, the registrations (last delivery and lease), the
 * per-subscriber pacing states and the replay guard. register_subscriber writes the subscription
 * first and touches the lease and pacing state only once that is accepted. decide_delivery checks
 * the guard, extends the lease, stores the delivery as last, then serves each due subscriber. The
 * prunes drop pacing states whose subscription is gone or expired.
 */
#include "src/adapter/qel/behavior/sensing/delivery_table.hpp"

#include <iterator>

namespace qel::sensing {

RegisterOutcome DeliveryTable::register_subscriber(const SensingKey& key, const SensingSubscriber& subscriber,
                                                   Duration interval, const Key32& scope, Duration ttl, MonoTime now) {
  RegisterOutcome out{.upsert = subscriptions.upsert_subscription(key, subscriber, interval, ttl, scope, now)};
  // A rejected upsert leaves the registration, lease and pacing states untouched; the caller gets
  // only the upsert result.
  if (out.upsert.kind != UpsertOutcome::Kind::Accepted) return out;
  const OptDuration effective = subscriptions.effective_interval(key, now);
  auto reg = registrations.find(key);
  if (reg != registrations.end()) {
    // An existing lease follows the table's effective interval for the stream; when none is
    // returned, the lease keeps the interval it had.
    if (effective) reg->second.continuity.set_interval(*effective);
  } else {
    // The lease starts from the subscriber's own interval, not the effective one.
    reg = registrations.emplace(key, DeliveryRegistration{.continuity = ContinuityRecord::fresh(interval, multiplier, now)})
              .first;
  }
  // Only a subscriber new to this stream gets a replay; a refresh finds its existing state and is
  // not served again.
  const auto [state, created] = states.try_emplace(StreamSubscriber{key, subscriber}, SubscriberDeliveryState::fresh(now));
  if (created && reg->second.last) {
    const DeliverySummary& last = *reg->second.last;
    // The replay counts as a serve, so the subscriber's pacing starts from the replayed delivery.
    state->second.serve(last.epoch, last.seq, last.status, interval, now);
    out.replay = Replay{subscriber, last};
  }
  return out;
}

std::vector<DeliveryDecision> DeliveryTable::decide_delivery(MonoTime now, const DeliverySummary& summary, bool paced) {
  const SensingKey key{summary.name, summary.interest_key, summary.node};
  const auto reg = registrations.find(key);
  if (reg == registrations.end()) return {};
  // A delivery the guard does not find Fresh is dropped before the lease or the last delivery
  // changes, so a repeat neither extends the lease nor is replayed to new subscribers.
  if (seen.check(summary.node, summary.interest_key, summary.epoch, summary.seq, summary.digest) !=
      ReplayVerdict::Fresh) {
    return {};
  }
  ContinuityRecord& lease = reg->second.continuity;
  lease.extend_deadline(now, observation_of(summary, paced));
  // The lease state is mirrored into the subscription table after every extension.
  subscriptions.set_continuity_state(key, static_cast<uint8_t>(lease.state));
  reg->second.last = summary;

  const bool paced_now = lease.state == ContinuityState::Paced;
  std::vector<DeliveryDecision> decisions;
  for (const SensingSubscriber& subscriber : subscriptions.live_subscribers(key, now)) {
    const auto sub = subscriptions.subscriber_entry(key, subscriber);
    // A subscriber without an entry or pacing state is skipped, not marked suppressed.
    if (!sub) continue;
    const auto state = states.find(StreamSubscriber{key, subscriber});
    if (state == states.end()) continue;
    if (!state->second.due(summary.status, now)) {
      state->second.suppressed = true;
      continue;
    }
    state->second.serve(summary.epoch, summary.seq, summary.status, sub->interval, now);
    decisions.push_back(DeliveryDecision{.subscriber = subscriber, .key = key, .summary = summary, .paced = paced_now});
  }
  return decisions;
}

void DeliveryTable::prune_states(MonoTime now) {
  std::erase_if(states, [&](const auto& kv) {
    ++states_visited;
    const auto sub = subscriptions.subscriber_entry(kv.first.key, kv.first.subscriber);
    return !sub || sub->expires <= now;
  });
}

void DeliveryTable::prune_states(const SensingKey& key, MonoTime now) {
  // The states are ordered, so starting at the key's lowest subscriber and stopping at the first
  // state of another key visits only this stream's states.
  for (auto it = states.lower_bound(first_subscriber_of(key)); it != states.end() && it->first.key == key;) {
    ++states_visited;
    const auto sub = subscriptions.subscriber_entry(key, it->first.subscriber);
    it = !sub || sub->expires <= now ? states.erase(it) : std::next(it);
  }
}

}  // namespace qel::sensing
