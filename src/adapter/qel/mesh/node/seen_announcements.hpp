#pragma once
// The capability announcements a node has seen: (announcing node id, version, whether it came
// directly from the announcer) to the monotonic instant it was first seen. A copy of an entry
// already held is a duplicate. Entries leave 600 s after their instant, at the node's periodic
// sweep. The entries are kept per announcing node, so that all of one node's go at once.
//
// A duplicate is usually a byte-for-byte copy of one accepted before, so the table also remembers
// the bytes of each accepted copy as a 128-bit keyed digest (BLAKE3 under a key drawn when the
// table is made) standing for that copy's entry: a copy whose digest is remembered, while its entry
// is still held, is a duplicate found without parsing it. A digest whose entry has left counts for
// nothing and leaves at the next sweep.
//
// An entry also says whether the capability index took the copy: a copy the index refused for
// room, or whose entry it pushed out since, is marked not indexed (`set_indexed`, `unindex`). A
// later copy of such an entry is no duplicate for the index (it is indexed again) but is one for the
// flood (it is neither passed on nor stored again), and its remembered bytes count for nothing
// until the index takes it.
//
// Forgetting a node (`forget_node`, when the node's entries leave its other tables) removes every
// entry of that node held so far, digests included, so the node's next copy of any version is
// taken again. Forgetting keeps nothing of its own: a node with no entry (one that never announced
// itself, say a node id a holder of the mesh key made up) leaves no trace.
//
// Bounds: entries leave by age (600 s) and by count: past `capacity` entries (65,536 unless given)
// the entry seen longest ago leaves at each insert, with its digest; a copy of it is then taken as
// new (re-forwarded at most up to the hop limit). A digest is held only for an entry held, so the
// digests are bounded by the entries.
//
// Thread-safe: sharded maps with a reader/writer lock per shard, read without any other lock; every
// change takes the table's change mutex first (so the age order, the entries and the digests move
// together), then one shard's write lock at a time.

#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

namespace qel::mesh {

inline constexpr Nanos kSeenAnnouncementLifetime = std::chrono::seconds(600);
inline constexpr size_t kSeenAnnouncementCapacity = 65'536;

class SeenAnnouncements {
 public:
  using Digest = std::array<uint8_t, 16>;

  // `capacity`: at least 1.
  explicit SeenAnnouncements(size_t capacity = kSeenAnnouncementCapacity);

  // Remembers the announcement at `at`; false when it was already remembered (the instant stays).
  // Past the capacity, the entry seen longest ago leaves (possibly this one, when it is older than
  // every other).
  bool insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at);
  bool contains(uint64_t node_id, uint64_t version, bool direct) const;

  // What the table holds of a copy: no entry, an entry whose copy the index took (an inserted
  // entry counts so until it is marked otherwise), or one it did not take or holds no more.
  enum class Seen : uint8_t { No, Indexed, NotIndexed };
  Seen lookup(uint64_t node_id, uint64_t version, bool direct) const;
  // Marks the entry as taken by the index or not; nothing when the entry is not held.
  void set_indexed(uint64_t node_id, uint64_t version, bool direct, bool indexed);
  // Marks the node's entries of `version`, direct and relayed, as not taken (its index entry of
  // that version went).
  void unindex(uint64_t node_id, uint64_t version);
  // Entries held, and the nodes they belong to.
  size_t size() const { return entries_.load(std::memory_order_relaxed); }
  size_t nodes() const { return map_.size(); }

  // Removes every entry of `node_id` held so far; returns how many there were.
  size_t forget_node(uint64_t node_id);

  // The keyed digest of a received copy's bytes.
  Digest digest_of(std::span<const uint8_t> bytes) const;
  // Remembers `digest` as the bytes of a copy of the entry (node id, version, direct), while that
  // entry is held; without it, nothing is remembered. An entry holds one digest, the latest.
  void remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct);
  // Whether `digest` is remembered and its entry still held and marked indexed.
  bool contains_bytes(const Digest& digest) const;
  size_t digests() const { return bytes_.size(); }
  size_t capacity() const { return capacity_; }

  // Removes the entries whose instant lies `kSeenAnnouncementLifetime` or more before `now` and
  // the digests whose entry is gone; returns how many entries.
  size_t remove_expired(MonoTime now);

 private:
  using Version = std::pair<uint64_t, bool>;  // version, direct
  struct Held {
    MonoTime at;
    std::optional<Digest> digest;  // the bytes of the copy taken, once remembered
    bool indexed = true;           // false: the index refused the copy or pushed its entry out
  };
  using NodeEntries = std::map<Version, Held>;  // one node's entries
  struct Entry {
    uint64_t node_id = 0;
    Version version;
    bool operator==(const Entry&) const = default;
  };
  // The age order of the entries: (instant, node id, version, direct).
  using Aged = std::tuple<MonoTime, uint64_t, uint64_t, bool>;

  bool holds(const Entry& e) const;
  // Sets the flag of the entry when held. The caller holds `change_`.
  void flag(const Entry& e, bool indexed) QEL_REQUIRES(change_);
  // Removes the entry (node id, version) and its digest; not its age. The caller holds `change_`.
  void remove_entry(uint64_t node_id, const Version& version) QEL_REQUIRES(change_);
  // Drops `digest` when it stands for `e`. The caller holds `change_`.
  void drop_digest(const Digest& digest, const Entry& e) QEL_REQUIRES(change_);

  const size_t capacity_;
  std::array<uint8_t, 32> digest_key_{};
  std::atomic<size_t> entries_{0};
  wire::ShardedMap<uint64_t, NodeEntries> map_;  // node id -> its entries (never empty)
  wire::ShardedMap<Digest, Entry> bytes_;
  wire::Mutex change_;
  std::set<Aged> by_age_ QEL_GUARDED_BY(change_);  // one per entry
};

}  // namespace qel::mesh
