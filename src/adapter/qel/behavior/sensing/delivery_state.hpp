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
// Locks: the state lives behind the node's delivery-state mutex (inside `SharedDeliveryState`). The
// node's `registration_lock` comes before the subscription table's mutex, which comes before the
// delivery-state mutex; `sync_consumed` never holds the table and the state together.

#include "src/adapter/qel/behavior/sensing/continuity.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "src/adapter/qel/behavior/sensing/table.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <map>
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

// By stream (`SensingKeyByNode`), then subscriber: a stream's subscribers are one range, a node's
// streams too.
struct StreamSubscriberByNode {
  bool operator()(const StreamSubscriber& a, const StreamSubscriber& b) const {
    if (a.key == b.key) return a.subscriber < b.subscriber;
    return SensingKeyByNode{}(a.key, b.key);
  }
};
// The smallest pacing key of a stream (its local subscriber's).
inline StreamSubscriber first_subscriber_of(SensingKey key) {
  return StreamSubscriber{std::move(key), SensingSubscriber::local()};
}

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

using SubscriberStates = std::map<StreamSubscriber, SubscriberDeliveryState, StreamSubscriberByNode>;

struct StoredRegistration {
  SensingDelivery delivery;
  MonoTime stored{};
};

struct SensingDeliveryState {
  // The per-stream maps are ordered by serving node: a node's streams are one range of each.
  std::map<SensingKey, SensingDelivery, SensingKeyByNode> latest;
  std::map<SensingKey, StoredRegistration, SensingKeyByNode> registrations;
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

// The node's delivery state behind its own mutex; every call holds it for its own span only.
class SharedDeliveryState {
 public:
  // Runs `f(state)` under the lock and returns what it returns (never a reference into it).
  template <typename F>
  auto with(F&& f) {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(state_);
  }

  bool accepts_sender(const SensingKey& key, uint64_t sender) {
    wire::MutexLock lock(mu_);
    return state_.accepts_sender(key, sender);
  }
  // The stream's latest delivery; none when there is none.
  std::optional<SensingDelivery> latest(const SensingKey& key) {
    wire::MutexLock lock(mu_);
    const auto it = state_.latest.find(key);
    if (it == state_.latest.end()) return std::nullopt;
    return it->second;
  }
  void set_latest(const SensingKey& key, const SensingDelivery& delivery) {
    wire::MutexLock lock(mu_);
    state_.latest.insert_or_assign(key, delivery);
  }
  // Moves the stream's upstream lease to `interval`; nothing without a lease or an interval.
  void set_upstream_interval(const SensingKey& key, OptDuration interval) {
    wire::MutexLock lock(mu_);
    (void)ContinuityRecord::lookup_with_interval(state_.upstream, key, interval);
  }
  // `forget_stream` and `forget_registered_stream` (below) under the lock.
  void forget_stream(const SensingKey& key);
  void forget_registered_stream(const SensingKey& key);

 private:
  wire::Mutex mu_;
  SensingDeliveryState state_ QEL_GUARDED_BY(mu_);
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

// The node's subscription table behind its own mutex (a sibling of the delivery state); every
// call holds it for its own span only.
class SharedSensingTable {
 public:
  explicit SharedSensingTable(uint64_t limit) : table_(limit) {}

  // Runs `f(table)` under the lock and returns what it returns (never a reference into it).
  template <typename F>
  auto with(F&& f) {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(table_);
  }

  UpsertOutcome upsert_subscription(const SensingKey& key, const SensingSubscriber& subscriber, Duration interval,
                                    Duration ttl, const Key32& scope, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.upsert_subscription(key, subscriber, interval, ttl, scope, now);
  }
  FloorOutcome set_floor(const SensingKey& key, Duration floor, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.set_floor(key, floor, now);
  }
  // An upsert and the stream's intervals right after it, in one locking.
  struct Upserted {
    UpsertOutcome outcome;
    OptDuration effective;
    OptDuration local;
  };
  Upserted upsert(const SensingKey& key, const SensingSubscriber& subscriber, Duration interval, Duration ttl,
                  const Key32& scope, MonoTime now) {
    wire::MutexLock lock(mu_);
    Upserted out{.outcome = table_.upsert_subscription(key, subscriber, interval, ttl, scope, now)};
    out.effective = table_.effective_interval(key, now);
    out.local = table_.local_interval(key, now);
    return out;
  }
  std::vector<StreamChange> drain_matching(const Key32& interest_key, std::optional<uint64_t> node,
                                           const SensingSubscriber& subscriber, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.drain_matching(interest_key, node, subscriber, now);
  }
  std::vector<StreamChange> drain_peer(uint64_t peer, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.drain_peer(peer, now);
  }
  std::vector<StreamChange> sweep_expired(MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.sweep_expired(now);
  }
  void clear_node_floors(uint64_t node) {
    wire::MutexLock lock(mu_);
    table_.clear_node_floors(node);
  }
  std::vector<SensingSubscriber> live_subscribers(const SensingKey& key, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.live_subscribers(key, now);
  }
  bool live_peers_at_least(const SensingKey& key, size_t n, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.live_peers_at_least(key, n, now);
  }
  bool has_live_subscriber(const SensingKey& key, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.effective_interval(key, now).has_value();
  }
  std::optional<Subscription> subscriber_entry(const SensingKey& key, const SensingSubscriber& subscriber) {
    wire::MutexLock lock(mu_);
    return table_.subscriber_entry(key, subscriber);
  }
  OptDuration effective_interval(const SensingKey& key, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.effective_interval(key, now);
  }
  OptDuration local_interval(const SensingKey& key, MonoTime now) {
    wire::MutexLock lock(mu_);
    return table_.local_interval(key, now);
  }
  uint64_t held_by(const SensingSubscriber& subscriber) {
    wire::MutexLock lock(mu_);
    return table_.held_by(subscriber);
  }

 private:
  wire::Mutex mu_;
  SensingTable table_ QEL_GUARDED_BY(mu_);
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
