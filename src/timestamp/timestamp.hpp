#pragma once
// A cheap current wall-clock time for hot paths.
//
// `cached_now_ns` returns nanoseconds since the Unix epoch from a per-thread cache that is
// refreshed from the real-time clock at most once per millisecond of monotonic time, so a value is
// at most 1 ms old and two threads may disagree by up to 1 ms. Times before the epoch read as 0;
// times past the 64-bit range read as 2^64 - 1. Never fails; no locks.
//
// `WallClockCache` is the cache itself, for code and tests that read a given `Clock`. It is not
// synchronised: one cache per thread.

#include "wire/src/clock.hpp"

#include <cstdint>
#include <optional>

namespace qel {

class WallClockCache {
 public:
  // Reads `clock`'s monotonic time; returns the cached value when less than 1 ms has passed since
  // the last refresh or when the monotonic time lies before it; otherwise reads the wall clock,
  // caches and returns it.
  uint64_t now_ns(const Clock& clock);

 private:
  std::optional<MonoTime> refreshed_at_;
  uint64_t value_ = 0;
};

// The calling thread's cache over `Clock::system()`.
uint64_t cached_now_ns();

}  // namespace qel
