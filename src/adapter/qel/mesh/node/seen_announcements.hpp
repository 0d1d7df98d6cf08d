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
// Thread-safe: sharded maps with a reader/writer lock per shard; the sweep takes one shard's
// write lock at a time (a digest shard's while it reads the entries).

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // The keyed digest of a received copy's bytes.
  Digest digest_of(std::span<const uint8_t> bytes) const;
  // Remembers `digest` as the bytes of a copy of the entry (node id, version, direct).
  void remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct);
  // Whether `digest` is remembered and its entry still held.
  bool contains_bytes(const Digest& digest) const;
  size_t digests() const { return bytes_.size(); }

  // Removes the entries whose instant lies `kSeenAnnouncementLifetime` or more before `now`, and
  // the digests whose entry is gone; returns how many entries.
  size_t remove_expired(MonoTime now);

 private:
  using Key = std::array<uint8_t, 17>;  // node id, version (little-endian), direct flag
  static Key key_of(uint64_t node_id, uint64_t version, bool direct);
  std::array<uint8_t, 32> digest_key_{};
  wire::ShardedMap<Key, MonoTime> map_;
  wire::ShardedMap<Digest, Key> bytes_;
};

}  // namespace qel::mesh
