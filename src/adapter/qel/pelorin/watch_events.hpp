#pragma once
// The node's record of recent watch events: which peer sessions were replaced or removed.
//
// A ring of the newest 1024 distinct events, oldest first, with a set of the same events for
// duplicate detection: recording an event already held changes nothing; recording the 1025th
// distinct event drops the oldest from both. Memory stays bounded whatever is published.
//
// Thread-safety: none of its own. It lives in the node's registry entry and is guarded by the
// entry's mutex.

#include "wire/src/crypto/siphash.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

namespace qel::pelorin {

// One replaced or removed session of a peer: its node id, its session id and its optional 32-byte
// session value. Equal when all three are (absent equals absent).
struct WatchEvent {
  uint64_t peer = 0;
  uint64_t session = 0;
  std::optional<std::array<uint8_t, 32>> peer_key;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
  // Canonical bytes for keyed hashing: peer, session (little-endian), presence byte, key (zeros
  // when absent).
  std::array<uint8_t, 49> bytes() const noexcept;
};

class WatchEventHistory {
 public:
  static constexpr size_t kCapacity = 1024;

  // Records `event` unless it is held already; returns whether it was added.
  bool record(const WatchEvent& event);
  bool contains(const WatchEvent& event) const { return seen_.contains(event); }
  size_t size() const noexcept { return ring_.size(); }
  // Oldest first.
  const std::deque<WatchEvent>& events() const noexcept { return ring_; }

 private:
  std::deque<WatchEvent> ring_;
  std::unordered_set<WatchEvent, wire::SipHasher> seen_;
};

}  // namespace qel::pelorin
