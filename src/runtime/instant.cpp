/*
 * Converts instants to signed nanosecond counts, checks the arithmetic for overflow, and converts
 * the result back. The saturating and millisecond forms are built on the checked ones.
 */
#include "src/runtime/instant.hpp"

#include "src/runtime/timer_service.hpp"

#include <cstdint>
#include <limits>

namespace qel::runtime {

namespace {

int64_t ticks(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }
MonoTime at(int64_t ns) { return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Nanos(ns))); }

// The largest nanosecond count an instant can hold; a longer duration is refused outright.
constexpr uint64_t kMaxTicks = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

std::optional<MonoTime> checked_add(MonoTime t, wire::Duration d) {
  const uint64_t ns = d.as_nanos_saturating();
  if (ns > kMaxTicks) return std::nullopt;
  int64_t sum = 0;
  if (__builtin_add_overflow(ticks(t), static_cast<int64_t>(ns), &sum)) return std::nullopt;
  return at(sum);
}

std::optional<MonoTime> checked_sub(MonoTime t, wire::Duration d) {
  const uint64_t ns = d.as_nanos_saturating();
  if (ns > kMaxTicks) return std::nullopt;
  int64_t diff = 0;
  if (__builtin_sub_overflow(ticks(t), static_cast<int64_t>(ns), &diff)) return std::nullopt;
  return at(diff);
}

MonoTime saturating_add(MonoTime t, wire::Duration d) { return saturating_add(t, d.to_nanos()); }

// When the subtraction leaves the range, the result is the clock's earliest instant.
MonoTime saturating_sub(MonoTime t, wire::Duration d) { return checked_sub(t, d).value_or(MonoTime::min()); }

wire::Duration elapsed_between(MonoTime earlier, MonoTime later) {
  if (later <= earlier) return wire::Duration::zero();
  // Both readings fit in i64 nanoseconds, so their distance fits in u64.
  const uint64_t ns = static_cast<uint64_t>(ticks(later)) - static_cast<uint64_t>(ticks(earlier));
  return wire::Duration::from_nanos(ns);
}

uint64_t duration_millis(wire::Duration d) {
  uint64_t ms = 0;
  // Example: 2 s and 1,500,000 ns give 2000 + 1 = 2001.
  if (__builtin_mul_overflow(d.secs(), uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{d.subsec_nanos() / 1'000'000u}, &ms)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return ms;
}

uint64_t millis_between(MonoTime earlier, MonoTime later) { return duration_millis(elapsed_between(earlier, later)); }

}  // namespace qel::runtime
