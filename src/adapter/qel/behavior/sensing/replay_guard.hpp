#pragma once
// The delivery replay guard: per (producer, interest key), the highest (epoch, seq) accepted and
// its digest. A second delivery at the same (epoch, seq) with another digest is equivocation: it
// burns the stream at that epoch, and every later delivery at that epoch or an older one is
// refused for as long as the entry exists (also across newer epochs). Only `Fresh` lets a delivery
// through.
//
// Bounded: above 8192 entries one check trims to 6144, removing unburned entries before burned
// ones and older before newer. Not thread-safe: the owner guards it with its mutex.

#include "src/adapter/qel/behavior/sensing/node_interest_key.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qel::sensing {

enum class ReplayVerdict : uint8_t {
  Fresh = 0,
  Repeat = 1,
  StaleEpoch = 2,
  Conflict = 3,
  BurnedEpoch = 4,
};

class DeliveryReplayGuard {
 public:
  static constexpr size_t kTrimAbove = 8192;
  static constexpr size_t kTrimTo = 6144;

  using Key = NodeInterestKey;  // (producer, interest key)
  struct Entry {
    bool burned = false;
    uint64_t burned_epoch = 0;
    uint64_t epoch = 0;
    uint64_t seq = 0;
    Key32 digest{};
    uint64_t touched = 0;  // the guard's generation at the last check of this key
  };

  ReplayVerdict check(uint64_t producer, const Key32& interest_key, uint64_t epoch, uint64_t seq, const Key32& digest);

  size_t size() const { return entries_.size(); }
  const Entry* find(uint64_t producer, const Key32& interest_key) const;

 private:
  void trim();

  std::unordered_map<Key, Entry, wire::SipHasher> entries_;
  uint64_t generation_ = 0;
};

}  // namespace qel::sensing
