#pragma once
// A span of time as option records and stored records hold it: whole seconds (u64) and a
// nanosecond part (u32, always below 1,000,000,000).
//
// The largest value (u64 seconds and 999,999,999 nanoseconds) stands for "never". Arithmetic
// saturates to it instead of overflowing, and conversions to narrower forms saturate to the
// largest value of the target. A plain value; ordered by seconds, then nanoseconds.

#include "wire/src/clock.hpp"

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace qel::wire {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr Duration() = default;
  // Nanoseconds of 1 s or more carry into the seconds (saturating at the largest value).
  constexpr Duration(uint64_t secs, uint32_t nanos) : secs_(secs), nanos_(nanos) {
    if (nanos_ >= kNanosPerSecond) {
      const uint64_t carry = nanos_ / kNanosPerSecond;
      nanos_ %= kNanosPerSecond;
      if (secs_ > std::numeric_limits<uint64_t>::max() - carry) {
        *this = max();
      } else {
        secs_ += carry;
      }
    }
  }

  static constexpr Duration max() {
    Duration d;
    d.secs_ = std::numeric_limits<uint64_t>::max();
    d.nanos_ = kNanosPerSecond - 1;
    return d;
  }
  static constexpr Duration zero() { return Duration(); }
  static constexpr Duration from_secs(uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration(ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000));
  }
  static constexpr Duration from_micros(uint64_t us) {
    return Duration(us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000));
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration(ns / kNanosPerSecond, static_cast<uint32_t>(ns % kNanosPerSecond));
  }

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  constexpr bool is_max() const { return *this == max(); }

  // Sum and product, the largest value when the exact result does not fit.
  Duration saturating_add(Duration other) const;
  Duration saturating_mul(uint64_t factor) const;

  // Whole nanoseconds as u64; 2^64 - 1 when it does not fit.
  uint64_t as_nanos_saturating() const;
  // Microseconds (truncated), saturating the same way.
  uint64_t as_micros_saturating() const;
  // For timers: nanoseconds as the runtime counts them, `Nanos::max()` (a timer that never
  // fires) when it does not fit.
  Nanos to_nanos() const;

  // "1.5s", "300s", "100ms" style text for logs and error messages.
  std::string text() const;

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace qel::wire
