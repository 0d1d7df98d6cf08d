#pragma once
// The capability announcements a node has seen: (announcing node id, version, whether it came
// directly from the announcer) to the monotonic instant it was first seen. A copy of an entry
// already held is a duplicate. Entries leave 600 s after their instant, at the node's periodic
// sweep.
//
// Thread-safe: a sharded map with a reader/writer lock per shard; the sweep takes one shard's
// write lock at a time.

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qel::mesh {

inline constexpr Nanos kSeenAnnouncementLifetime = std::chrono::seconds(600);

class SeenAnnouncements {
 public:
  // Remembers the announcement at `at`; false when it was already remembered (the instant stays).
  bool insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at);
  bool contains(uint64_t node_id, uint64_t version, bool direct) const;
  size_t size() const { return map_.size(); }
  // Removes the entries whose instant lies `kSeenAnnouncementLifetime` or more before `now`;
  // returns how many.
  size_t remove_expired(MonoTime now);

 private:
  using Key = std::array<uint8_t, 17>;  // node id, version (little-endian), direct flag
  static Key key_of(uint64_t node_id, uint64_t version, bool direct);
  wire::ShardedMap<Key, MonoTime> map_;
};

}  // namespace qel::mesh
