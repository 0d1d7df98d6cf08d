#pragma once
// The node's revocation epoch: a counter from 1, raised on every revocation update
// (`advance_locked`), and exhausted for good once an update finds it at u64::MAX.
//
// Thread-safety: writers hold `mutex`; the counter and the exhausted flag are also readable
// without it. A verified view of the keyed store holds `mutex` for its whole life, so a bump waits
// for it. Its place among the node's locks is in authority_locks.hpp.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qel::mesh {

class RevocationEpoch {
 public:
  std::mutex mutex;

  uint64_t counter() const { return counter_.load(std::memory_order_acquire); }
  bool exhausted() const { return exhausted_.load(std::memory_order_acquire); }

  // The caller holds `mutex`. Raises the counter, stopping short of u64::MAX: at u64::MAX - 1 the
  // epoch becomes exhausted instead (a test seam for the keyed store's closed view).
  void bump_locked() {
    const uint64_t c = counter_.load(std::memory_order_relaxed);
    if (c >= UINT64_MAX - 1) {
      exhausted_.store(true, std::memory_order_release);
      return;
    }
    counter_.store(c + 1, std::memory_order_release);
  }
  enum class Advance : uint8_t { Raised, ExhaustedNow, AlreadyExhausted };
  // The caller holds `mutex`. One revocation update: raises the counter, or, at u64::MAX, marks the
  // epoch exhausted; an exhausted epoch stays so.
  Advance advance_locked() {
    if (exhausted_.load(std::memory_order_relaxed)) return Advance::AlreadyExhausted;
    const uint64_t c = counter_.load(std::memory_order_relaxed);
    if (c == UINT64_MAX) {
      exhausted_.store(true, std::memory_order_release);
      return Advance::ExhaustedNow;
    }
    counter_.store(c + 1, std::memory_order_release);
    return Advance::Raised;
  }
  // The caller holds `mutex`.
  void set_locked(uint64_t counter, bool exhausted) {
    counter_.store(counter, std::memory_order_release);
    exhausted_.store(exhausted, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> counter_{1};  // the first epoch
  std::atomic<bool> exhausted_{false};
};

}  // namespace qel::mesh
