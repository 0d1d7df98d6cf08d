/*
 * Implements the saturating arithmetic, conversions and text of Duration. Overflow-checked
 * builtins guard each step, so a result past u64 seconds becomes max(), and a conversion past its
 * target becomes that target's largest value.
 */
#include "wire/src/duration.hpp"

#include <fmt/format.h>

namespace qel::wire {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
}

Duration Duration::saturating_add(Duration other) const {
  uint64_t secs = 0;
  if (__builtin_add_overflow(secs_, other.secs_, &secs)) return max();
  uint64_t nanos = uint64_t{nanos_} + other.nanos_;
  // Both parts are below 1e9, so at most one second carries: 0.7s + 0.6s gives 1.3e9 nanoseconds,
  // which becomes 1s and 300,000,000.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (secs == kU64Max) return max();
    ++secs;
  }
  return Duration(secs, static_cast<uint32_t>(nanos));
}

Duration Duration::saturating_mul(uint64_t factor) const {
  uint64_t secs = 0;
  if (__builtin_mul_overflow(secs_, factor, &secs)) return max();
  // nanos_ < 1e9 and factor < 2^64: the product fits in 128 bits.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(nanos_) * factor;
  // Whole seconds held in the nanosecond product: 0.5s times 3 gives 1.5e9, so carry 1 and
  // remainder 500,000,000.
  const unsigned __int128 carry = nanos / kNanosPerSecond;
  if (carry > kU64Max - secs) return max();
  return Duration(secs + static_cast<uint64_t>(carry), static_cast<uint32_t>(nanos % kNanosPerSecond));
}

uint64_t Duration::as_nanos_saturating() const {
  uint64_t ns = 0;
  if (__builtin_mul_overflow(secs_, uint64_t{kNanosPerSecond}, &ns)) return kU64Max;
  if (__builtin_add_overflow(ns, uint64_t{nanos_}, &ns)) return kU64Max;
  return ns;
}

uint64_t Duration::as_micros_saturating() const {
  uint64_t us = 0;
  if (__builtin_mul_overflow(secs_, uint64_t{1'000'000}, &us)) return kU64Max;
  if (__builtin_add_overflow(us, uint64_t{nanos_ / 1000}, &us)) return kU64Max;
  return us;
}

Nanos Duration::to_nanos() const {
  const uint64_t ns = as_nanos_saturating();
  constexpr auto kMaxRep = static_cast<uint64_t>(Nanos::max().count());
  // The exact maximum also maps here, so a saturated u64 and an in-range largest value both give a
  // timer that never fires.
  if (ns >= kMaxRep) return Nanos::max();
  return Nanos(static_cast<Nanos::rep>(ns));
}

std::string Duration::text() const {
  if (nanos_ == 0) return fmt::format("{}s", secs_);
  // Whole milliseconds under a second read as milliseconds, such as 100ms.
  if (secs_ == 0 && nanos_ % 1'000'000 == 0) return fmt::format("{}ms", nanos_ / 1'000'000);
  // Nine padded digits with trailing zeros trimmed: 500,000,000 nanoseconds gives "500000000",
  // then "5", so "1.5s".
  std::string frac = fmt::format("{:09}", nanos_);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", secs_, frac);
}

}  // namespace qel::wire
