#pragma once
// What a node knows about the sensing streams it receives or consumes: the last delivery accepted
// or produced per stream, the last registration per stream, the highest (epoch, revision) seen
// from each serving node, the continuity leases (`upstream` for streams received from a serving
// node, `consumed` for streams this node's own subscribers consume) and, per stream and local or
// peer subscriber, when that subscriber was last served.
//
// Forgetting a stream removes it from every per-stream map; a serving node leaves `producers` when
// neither `latest` nor `registrations` holds a stream of it any more.
//
// Locks: the state lives behind the node's delivery-state mutex (`SharedDeliveryState::mu`). The
// node's `registration_lock` comes before the subscription table's mutex, which comes before the
// delivery-state mutex; `sync_consumed` never holds the table and the state together.

#include "src/adapter/qel/behavior/sensing/continuity.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "src/adapter/qel/behavior/sensing/table.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::sensing {

inline constexpr uint8_t kNeverServed = 0xFF;
inline constexpr size_t kMaxReceivedStreams = 4096;

// One subscriber of one stream: the key of the per-subscriber pacing maps.
struct StreamSubscriber {
  SensingKey key;
  SensingSubscriber subscriber = SensingSubscriber::local();

  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const StreamSubscriber&, const StreamSubscriber&) = default;
};

// When a subscriber was last served, and with what.
struct SubscriberDeliveryState {
  std::optional<std::pair<uint64_t, uint64_t>> last_sent;  // (epoch, seq)
  MonoTime next_allowed{};
  bool suppressed = false;
  uint8_t last_status = kNeverServed;

  static SubscriberDeliveryState fresh(MonoTime now) { return SubscriberDeliveryState{.next_allowed = now}; }
  // Marks it served with (epoch, seq, status) until now + interval (saturating).
  void serve(uint64_t epoch, uint64_t seq, uint8_t status, Duration interval, MonoTime now);
  // Served now: never served, a changed status, or `next_allowed` reached.
  bool due(uint8_t status, MonoTime now) const;
};

using SubscriberStates = std::unordered_map<StreamSubscriber, SubscriberDeliveryState, wire::SipHasher>;

struct StoredRegistration {
  SensingDelivery delivery;
  MonoTime stored{};
};

struct SensingDeliveryState {
  std::unordered_map<SensingKey, SensingDelivery, wire::SipHasher> latest;
  std::unordered_map<SensingKey, StoredRegistration, wire::SipHasher> registrations;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>, wire::SipHasher> producers;  // (epoch, revision)
  ContinuityMap upstream;
  SubscriberStates subscriber_states;
  ContinuityMap consumed;
  // The relay this node subscribed to a stream through, for streams it does not ask of their
  // serving node directly: their deliveries are taken from that node too. A route lasts until the
  // stream is withdrawn (forgetting the stream keeps it); at most `kMaxReceivedStreams`.
  std::unordered_map<SensingKey, uint64_t, wire::SipHasher> relayed_through;

  bool empty() const {
    return latest.empty() && registrations.empty() && producers.empty() && upstream.empty() &&
           subscriber_states.empty() && consumed.empty() && relayed_through.empty();
  }

  // Notes that the stream is asked of `relay`; false (nothing noted) when the routes are full.
  bool note_relay(const SensingKey& key, uint64_t relay);
  // Whether a delivery of the stream may come from `sender`: its serving node, or the relay noted.
  bool accepts_sender(const SensingKey& key, uint64_t sender) const;
};

// The node's delivery state behind its own mutex.
struct SharedDeliveryState {
  std::mutex mu;
  SensingDeliveryState state;
};

// Removes the stream from `latest`, `upstream`, `consumed` and every pacing entry of it (whatever
// its subscriber); then drops its serving node from `producers` when no stream of that node is
// left in `latest` or `registrations`. The caller holds the state's mutex.
void forget_stream(SensingDeliveryState& state, const SensingKey& key);
// Drops the serving node from `producers` when no stream of it is left in `latest` or
// `registrations`. The caller holds the state's mutex.
void prune_producer(SensingDeliveryState& state, uint64_t node);
// Removes the stream's registration, then `forget_stream`. The caller holds the state's mutex.
void forget_registered_stream(SensingDeliveryState& state, const SensingKey& key);

// The node's subscription table behind its own mutex (a sibling of the delivery state).
struct SharedSensingTable {
  explicit SharedSensingTable(uint64_t limit) : table(limit) {}
  std::mutex mu;
  SensingTable table;
};

// Re-derives the stream's `consumed` lease from its local subscribers: without a live local
// interval the record goes; with one, an existing record takes that interval. Takes the table's
// mutex, then (after releasing it) the state's. True when the stream's visible health changed (a
// record removed, or its health class moved), so the caller advances the capability generation.
bool sync_consumed(SharedSensingTable& table, SharedDeliveryState& state, const SensingKey& key, MonoTime now);

// Forgets the stream (registration included) when it has no live subscriber at now. Takes
// `registration_lock`, then the table's mutex, then (the table released) the state's.
void retire_if_unsubscribed(std::mutex& registration_lock, SharedSensingTable& table, SharedDeliveryState& state,
                            const SensingKey& key, MonoTime now);

}  // namespace qel::sensing
