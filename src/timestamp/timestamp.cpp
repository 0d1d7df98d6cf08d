/*
 * Serves wall-clock nanoseconds from a per-thread cache that rereads the wall clock once a
 * millisecond of monotonic time has passed.
 */
#include "src/timestamp/timestamp.hpp"

namespace qel {
namespace {

constexpr Nanos kRefreshAfter{1'000'000};

}  // namespace

uint64_t WallClockCache::now_ns(const Clock& clock) {
  const MonoTime now = clock.now();
  // A monotonic time earlier than the last refresh keeps the cached value.
  if (refreshed_at_ && (now < *refreshed_at_ || now - *refreshed_at_ < kRefreshAfter)) return value_;
  value_ = unix_nanos(clock.wall());
  refreshed_at_ = now;
  return value_;
}

uint64_t cached_now_ns() {
  thread_local WallClockCache cache;
  return cache.now_ns(Clock::system());
}

}  // namespace qel
