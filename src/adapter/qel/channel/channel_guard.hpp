#pragma once
// The node's record of authorised subscriptions: which origins may receive which channels.
//
// Two views are kept: the (origin, channel name) pairs, and (origin, channel hash) flags for
// readers that only hold the XXH3-64 (seed 0) hash of a channel name. Every removal, including
// one of an absent pair, advances the removal counter, so a reader that cached an authorisation
// can tell that one may have been withdrawn. Each origin's channel names are kept beside them, so
// that an origin's removal touches its own pairs only. Thread-safe: every operation takes one
// shard lock at a time. An insert lists the name after storing the pair, and a removal unlists it
// before taking the pair, so a pair an insert leaves behind a racing removal is listed once both
// are done, and the origin's next removal takes it.

#include "wire/src/channel/name.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace qel::channel {

// XXH3-64 (seed 0) of a channel name.
uint64_t channel_hash(std::string_view name);

class ChannelGuard {
 public:
  // `between` (a test seam: what another thread may do meanwhile) runs between the two steps of
  // each: the pair stored and the name listed for an insert, the name unlisted and the pair taken
  // for a removal.
  void insert(uint64_t origin, const wire::ChannelName& name, const std::function<void()>& between = {});
  void remove(uint64_t origin, const wire::ChannelName& name, const std::function<void()>& between = {});
  // Removes every authorisation of a departed peer; returns how many pairs it held. Each pair
  // removed advances the removal counter.
  size_t remove_origin(uint64_t origin);

  bool contains(uint64_t origin, std::string_view name) const;
  bool authorised_hash(uint64_t origin, uint64_t hash) const;
  uint64_t removals() const { return removals_.load(std::memory_order_acquire); }
  size_t size() const { return pairs_.size(); }

 private:
  using HashKey = std::array<uint8_t, 16>;  // origin LE, channel hash LE
  static std::string pair_key(uint64_t origin, std::string_view name);
  static HashKey hash_key(uint64_t origin, uint64_t hash);

  wire::ShardedMap<std::string, uint8_t> pairs_;  // origin LE then the name's bytes
  wire::ShardedMap<HashKey, uint8_t> hashes_;
  wire::ShardedMap<uint64_t, std::set<std::string>> names_;  // origin -> its channel names
  std::atomic<uint64_t> removals_{0};
};

}  // namespace qel::channel
