#pragma once
// The capability announcements a node has seen: (announcing node id, version, whether it came
// directly from the announcer) to the monotonic instant it was first seen. A copy of an entry
// already held is a duplicate. Entries leave 600 s after their instant, at the node's periodic
// sweep.
//
// A duplicate is usually a byte-for-byte copy of one accepted before, so the table also remembers
// the bytes of each accepted copy as a 128-bit keyed digest (BLAKE3 under a key drawn when the
// table is made) standing for that copy's entry: a copy whose digest is remembered, while its entry
// is still held, is a duplicate found without parsing it. A digest whose entry has left counts for
// nothing and leaves at the next sweep.
//
// Forgetting a node (`forget_node`, when the node's entries leave its other tables) makes every
// entry of that node held so far count for nothing, digests included, so the node's next copy of
// any version is taken again. It costs one entry per forgotten node, which leaves at the first
// sweep 600 s after the forgetting, when every entry it outweighs has left too.
//
// Thread-safe: sharded maps with a reader/writer lock per shard; the sweep takes one shard's
// write lock at a time (a digest shard's while it reads the entries).

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::mesh {

inline constexpr Nanos kSeenAnnouncementLifetime = std::chrono::seconds(600);

class SeenAnnouncements {
 public:
  using Digest = std::array<uint8_t, 16>;

  SeenAnnouncements();

  // Remembers the announcement at `at`; false when it was already remembered (the instant stays).
  bool insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at);
  bool contains(uint64_t node_id, uint64_t version, bool direct) const;
  size_t size() const { return map_.size(); }

  // Every entry of `node_id` held so far counts for nothing from now on.
  void forget_node(uint64_t node_id, MonoTime at);
  size_t forgotten() const { return forgotten_.size(); }

  // The keyed digest of a received copy's bytes.
  Digest digest_of(std::span<const uint8_t> bytes) const;
  // Remembers `digest` as the bytes of a copy of the entry (node id, version, direct).
  void remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct);
  // Whether `digest` is remembered and its entry still held.
  bool contains_bytes(const Digest& digest) const;
  size_t digests() const { return bytes_.size(); }

  // Removes the entries whose instant lies `kSeenAnnouncementLifetime` or more before `now`, the
  // digests whose entry is gone and the forgettings as old; returns how many entries.
  size_t remove_expired(MonoTime now);

 private:
  using Key = std::array<uint8_t, 17>;  // node id, version (little-endian), direct flag
  // An entry or a forgetting: when, and the mark it was made under. An entry counts unless its
  // node was forgotten under a mark not below the entry's.
  struct Stamp {
    MonoTime at;
    uint64_t mark = 0;
  };
  static Key key_of(uint64_t node_id, uint64_t version, bool direct);
  bool counts(const Key& key, const Stamp& entry) const;
  std::optional<Stamp> live(const Key& key) const;
  std::array<uint8_t, 32> digest_key_{};
  std::atomic<uint64_t> marks_{1};
  wire::ShardedMap<Key, Stamp> map_;
  wire::ShardedMap<Digest, Key> bytes_;
  wire::ShardedMap<uint64_t, Stamp> forgotten_;  // node id -> its latest forgetting
};

}  // namespace qel::mesh
