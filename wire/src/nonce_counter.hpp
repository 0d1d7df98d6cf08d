#pragma once
// The nonce counter that every builder of one session draws from.
//
// Each `take` returns a value no other `take` of this counter returned, counting up from 0. The
// counter never wraps: a nonce must never repeat under one key, so reaching the top of the u64
// range is the fatal error "BUG: packet nonce counter of session {:016x} exhausted". Thread-safe,
// lock-free, no allocation.

#include <atomic>
#include <cstdint>

namespace qel::wire {

class NonceCounter {
 public:
  uint64_t take(uint64_t session_id);
  // The value the next `take` would return.
  uint64_t peek() const noexcept { return next_.load(std::memory_order_relaxed); }
  // Tests only: jump to `next` (for the exhaustion path).
  void set_for_testing(uint64_t next) noexcept { next_.store(next, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace qel::wire
