/*
 * Implements the per-subscriber pacing checks, the relay routes and the removal of a stream from
 * the delivery state. It also holds the helpers that read the subscription table before updating
 * the state.
 */
#include "src/adapter/qel/behavior/sensing/delivery_state.hpp"

#include "src/runtime/instant.hpp"
#include "wire/src/mutex.hpp"

namespace qel::sensing {

std::vector<uint8_t> StreamSubscriber::key_bytes() const {
  // The stream's key bytes come first and the subscriber's follow, so the pacing keys of one
  // stream share a prefix.
  std::vector<uint8_t> out = key.key_bytes();
  const auto sub = subscriber.key_bytes();
  out.insert(out.end(), sub.begin(), sub.end());
  return out;
}

void SubscriberDeliveryState::serve(uint64_t epoch, uint64_t seq, uint8_t status, Duration interval, MonoTime now) {
  last_status = status;
  last_sent = std::make_pair(epoch, seq);
  next_allowed = runtime::saturating_add(now, interval);
  suppressed = false;
}

bool SubscriberDeliveryState::due(uint8_t status, MonoTime now) const {
  // Example: a serve at 10s with interval 5s sets next_allowed to 15s. At 12s the same status is
  // not due but a changed one is, and at 15s either is.
  return last_status == kNeverServed || status != last_status || now >= next_allowed;
}

bool SensingDeliveryState::note_relay(const SensingKey& key, uint64_t relay) {
  // The cap counts distinct streams, so a stream already routed may change its relay even when the
  // routes are full.
  if (relayed_through.size() >= kMaxReceivedStreams && !relayed_through.contains(key)) return false;
  relayed_through.insert_or_assign(key, relay);
  return true;
}

bool SensingDeliveryState::accepts_sender(const SensingKey& key, uint64_t sender) const {
  if (sender == key.node) return true;
  const auto it = relayed_through.find(key);
  return it != relayed_through.end() && it->second == sender;
}

void forget_stream(SensingDeliveryState& state, const SensingKey& key) {
  state.latest.erase(key);
  state.upstream.erase(key);
  state.consumed.erase(key);
  auto& states = state.subscriber_states;
  // The local subscriber's entry is the smallest of a stream, so erasing from it up to the first
  // other stream removes every subscriber's entry.
  auto it = states.lower_bound(first_subscriber_of(key));
  while (it != states.end() && it->first.key == key) it = states.erase(it);
  // Pruned only after the erasures; before them, the stream's latest entry would still keep the
  // producer.
  prune_producer(state, key.node);
}

void prune_producer(SensingDeliveryState& state, uint64_t node) {
  if (node_streams(state.latest, node).empty() && node_streams(state.registrations, node).empty()) {
    state.producers.erase(node);
  }
}

void forget_registered_stream(SensingDeliveryState& state, const SensingKey& key) {
  // The registration goes first, so the prune inside `forget_stream` can drop the producer.
  state.registrations.erase(key);
  forget_stream(state, key);
}

void SharedDeliveryState::forget_stream(const SensingKey& key) {
  wire::MutexLock lock(mu_);
  sensing::forget_stream(state_, key);
}

void SharedDeliveryState::forget_registered_stream(const SensingKey& key) {
  wire::MutexLock lock(mu_);
  sensing::forget_registered_stream(state_, key);
}

bool sync_consumed(SharedSensingTable& table, SharedDeliveryState& state, const SensingKey& key, MonoTime now) {
  const OptDuration local = table.local_interval(key, now);
  return state.with([&](SensingDeliveryState& s) {
    // Without a local interval, this is true only if a record was removed. With an interval but no
    // record, none is created and no change is reported.
    if (!local) return s.consumed.erase(key) > 0;
    const auto it = s.consumed.find(key);
    if (it == s.consumed.end()) return false;
    const uint8_t before = it->second.health_class();
    it->second.set_interval(*local);
    return it->second.health_class() != before;
  });
}

void retire_if_unsubscribed(std::mutex& registration_lock, SharedSensingTable& table, SharedDeliveryState& state,
                            const SensingKey& key, MonoTime now) {
  wire::MutexLock registration(registration_lock);
  // The check and the forget both run under `registration_lock`, so a registration made under that
  // lock cannot come between them.
  if (table.has_live_subscriber(key, now)) return;
  state.forget_registered_stream(key);
}

}  // namespace qel::sensing
