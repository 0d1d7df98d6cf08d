#pragma once
// What a channel's replication runtime knows of the other members: the leader it follows, and per
// member when it was last heard, the end of its log and its role. A member is live while its last
// heartbeat is less than three heartbeat periods old. Plain value: its owner keeps it behind a
// mutex.

#include "wire/src/clock.hpp"

#include <cstdint>
#include <map>
#include <optional>

namespace qel::redex {

struct PeerViewEntry {
  std::optional<MonoTime> last_seen;
  uint64_t next_seq = 0;
  uint8_t role = 0;
};

struct PeerView {
  std::optional<uint64_t> leader;
  uint64_t heartbeat_ms = 0;
  uint8_t miss_limit = 3;
  std::map<uint64_t, PeerViewEntry> entries;

  // heartbeat_ms × miss limit (saturating), as a duration.
  Nanos silence_limit() const;
  // Whether `entry` was heard less than `silence_limit` before `now`.
  bool live(const PeerViewEntry& entry, MonoTime now) const;
};

}  // namespace qel::redex
