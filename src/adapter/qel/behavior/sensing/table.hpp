#pragma once
// The sensing subscription table: per stream (`SensingKey`), who wants it, at what interval, until
// when, and the stream's effective interval (the smallest interval among live subscriptions).
// Every operation that can move the effective interval reports the change, so the caller can
// re-send the interest at the new pace or stop it.
//
// A subscription is live while now < expires. Expired subscriptions not yet swept no longer count
// for the effective interval or `live_subscribers`, but still count against the subscriber's
// limit. Each subscriber holds at most `limit` streams (refreshes are never refused by it); a
// floor refuses intervals below it. Invariant: a subscriber's `index` count equals the number of
// entries holding it.
//
// Beside the entries the table keeps what finds a received message's streams without a pass over
// the others: the entries ordered by serving node (a node's streams are one range), each entry's
// subscribers by interval, and per subscriber and interest key the streams it holds. A withdrawal,
// a node's floors cleared or a stream's effective interval cost what they name (and the expired,
// not yet swept subscriptions of the stream with smaller intervals than its live ones), whatever
// the other subscribers hold. `visited` counts the entries those look at.
//
// A plain value without a lock: its owner guards it with a mutex and holds it for every call; the
// lists returned are copies.

#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::sensing {

// Who subscribes. Equal when the kinds are equal and, for `Peer`, the node ids too.
class SensingSubscriber {
 public:
  enum class Kind : uint8_t { Local = 0, LocalInterest = 1, Relay = 2, Peer = 3 };

  static SensingSubscriber local() { return SensingSubscriber(Kind::Local, 0); }
  static SensingSubscriber local_interest() { return SensingSubscriber(Kind::LocalInterest, 0); }
  static SensingSubscriber relay() { return SensingSubscriber(Kind::Relay, 0); }
  static SensingSubscriber peer(uint64_t node) { return SensingSubscriber(Kind::Peer, node); }

  Kind kind() const { return kind_; }
  uint64_t node() const { return node_; }  // Peer only; 0 otherwise
  bool is_local() const { return kind_ == Kind::Local || kind_ == Kind::LocalInterest; }

  std::array<uint8_t, 9> key_bytes() const;
  friend bool operator==(const SensingSubscriber&, const SensingSubscriber&) = default;
  friend auto operator<=>(const SensingSubscriber&, const SensingSubscriber&) = default;

 private:
  SensingSubscriber(Kind kind, uint64_t node) : kind_(kind), node_(node) {}

  Kind kind_;
  uint64_t node_;
};

struct Subscription {
  Key32 scope{};
  Duration interval;
  Duration ttl;
  MonoTime expires{};  // the last upsert plus ttl

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct SensingEntry {
  OptDuration floor;
  OptDuration effective;  // the cached smallest live interval at the last recompute
  std::map<SensingSubscriber, Subscription> subscribers;
  // The subscribers again, by (interval, subscriber): the table keeps it with `subscribers`.
  std::set<std::pair<Duration, SensingSubscriber>> by_interval;
  uint8_t continuity_state = 0;  // a copy of the stream's continuity state, kept by the receive path
};

// The entries by stream, a node's streams one range.
using SensingEntries = std::map<SensingKey, SensingEntry, SensingKeyByNode>;

// A change of a stream's effective interval.
struct IntervalChange {
  enum class Kind : uint8_t { Unchanged, Set, Cleared };

  Kind kind = Kind::Unchanged;
  Duration interval;  // Set only

  static IntervalChange unchanged() { return {}; }
  static IntervalChange set(Duration d) { return {Kind::Set, d}; }
  static IntervalChange cleared() { return {Kind::Cleared, {}}; }

  friend bool operator==(const IntervalChange&, const IntervalChange&) = default;
};

struct StreamChange {
  SensingKey key;
  IntervalChange change;

  friend bool operator==(const StreamChange&, const StreamChange&) = default;
};

struct UpsertOutcome {
  enum class Kind : uint8_t { Accepted, BelowFloor, Refused };

  Kind kind = Kind::Accepted;
  IntervalChange change;  // Accepted
  Duration floor;         // BelowFloor

  friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};

struct FloorOutcome {
  std::vector<SensingSubscriber> removed;
  IntervalChange change;
};

class SensingTable {
 public:
  explicit SensingTable(uint64_t limit) : limit_(limit) {}

  uint64_t limit() const { return limit_; }

  UpsertOutcome upsert_subscription(const SensingKey& key, const SensingSubscriber& subscriber, Duration interval,
                                    Duration ttl, const Key32& scope, MonoTime now);
  // Raises the stream's floor, drops the subscriptions below it and reports the change without
  // caching it (the next recompute reports it again).
  FloorOutcome set_floor(const SensingKey& key, Duration floor, MonoTime now);
  // Removes `subscriber` from every stream of the interest key (and of `node`, when given).
  std::vector<StreamChange> drain_matching(const Key32& interest_key, std::optional<uint64_t> node,
                                           const SensingSubscriber& subscriber, MonoTime now);
  // Removes the peer from every stream.
  std::vector<StreamChange> drain_peer(uint64_t peer, MonoTime now);
  std::vector<SensingSubscriber> remove_key(const SensingKey& key);
  std::vector<StreamChange> sweep_expired(MonoTime now);

  std::vector<SensingSubscriber> live_subscribers(const SensingKey& key, MonoTime now) const;
  // Whether the stream has at least `n` live peer subscribers; stops at the `n`th.
  bool live_peers_at_least(const SensingKey& key, size_t n, MonoTime now) const;
  std::optional<Subscription> subscriber_entry(const SensingKey& key, const SensingSubscriber& subscriber) const;
  OptDuration effective_interval(const SensingKey& key, MonoTime now) const;
  // As `effective_interval`, counting only the local kinds.
  OptDuration local_interval(const SensingKey& key, MonoTime now) const;
  void clear_node_floors(uint64_t node);
  // The streams `subscriber` holds; those of them served by `node`. Each stream looked at counts
  // in `visited`.
  std::vector<SensingKey> streams_held(const SensingSubscriber& subscriber) const;
  std::vector<SensingKey> node_streams_held(uint64_t node, const SensingSubscriber& subscriber) const;

  // Read access for callers that walk the streams.
  const SensingEntries& entries() const { return entries_; }
  // The number of streams the subscriber holds; 0 without a row.
  uint64_t held_by(const SensingSubscriber& subscriber) const;
  const std::unordered_map<SensingSubscriber, uint64_t, wire::SipHasher>& index() const { return index_; }
  // The continuity state copy of a stream; the receive path writes it.
  void set_continuity_state(const SensingKey& key, uint8_t state);

  // Entries looked at to find the streams a withdrawal or a node names, and subscribers looked at
  // for a stream's live ones, since the table was made.
  uint64_t visited() const { return visited_; }
  // Whether the per-subscriber streams and the by-interval sets hold exactly what the entries do
  // (for tests: a full pass).
  bool indices_match_entries() const;

 private:
  using StreamsHeld = std::map<std::pair<SensingSubscriber, Key32>, std::set<SensingKey, SensingKeyByNode>>;

  // The subscriber now holds the stream `key`, at `interval`.
  void hold(SensingEntry& entry, const SensingKey& key, const SensingSubscriber& subscriber, Duration interval);
  // The subscriber (at `interval` in that entry) no longer holds `key`.
  void release(const SensingKey& key, const SensingSubscriber& subscriber);
  // The smallest interval among the entry's live subscriptions (local kinds only when asked).
  OptDuration smallest_live(const SensingEntry& entry, MonoTime now, bool local_only) const;
  // Recomputes and caches the effective interval of the entry at `it`, erases it when empty, and
  // appends a real change to `out`.
  void settle(SensingEntries::iterator it, MonoTime now, std::vector<StreamChange>& out);
  std::vector<StreamChange> drain_keys(const std::vector<SensingKey>& keys, const SensingSubscriber& subscriber,
                                       MonoTime now);

  SensingEntries entries_;
  std::unordered_map<SensingSubscriber, uint64_t, wire::SipHasher> index_;
  StreamsHeld streams_;  // (subscriber, interest key) -> the streams it holds, never empty
  uint64_t limit_;
  mutable uint64_t visited_ = 0;
};

}  // namespace qel::sensing
