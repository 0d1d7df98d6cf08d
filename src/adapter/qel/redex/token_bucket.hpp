#pragma once
// The byte budget a leader serves sync requests from: a token bucket refilled lazily on use at
// `rate` bytes per second up to `capacity`, with three traffic classes.
//   - normal (0 and any class other than 1 and 2): takes tokens when they suffice; a request
//     larger than the whole capacity is granted only from a full bucket, which it empties;
//   - background (1): takes tokens only while the reserve (1 − background fraction) of the
//     capacity stays untouched; otherwise a small request (at most a tenth of the capacity) gets a
//     starvation grant once more than `background_min_interval` passed since the last background
//     grant;
//   - priority (2): always granted up to half the capacity, tokens floored at 0, the bytes kept
//     as debt that a refund pays down first.
// Not locked: its owner keeps it behind a mutex.

#include "wire/src/clock.hpp"

#include <cstdint>

namespace qel::redex {

// Bytes per second a whole budget fraction of 1.0 stands for.
inline constexpr double kReplicationBytesPerSecond = 125'000'000.0;

struct TokenBucket {
  MonoTime last_background_grant;
  double tokens = 0;
  double rate = 0;      // bytes per second
  double capacity = 0;  // bytes
  double debt = 0;
  MonoTime last_refill;
  Nanos background_min_interval = std::chrono::seconds(60);

  // rate = capacity = tokens = f × 125,000,000, f the fraction clamped to at most 1.0 (2^-23 when
  // it is not finite and positive); both instants `now`.
  static TokenBucket create(float budget_fraction, MonoTime now);
  // A bucket of the given size, full.
  static TokenBucket with_capacity(double capacity, MonoTime now);

  bool try_acquire(uint64_t n, uint8_t traffic_class, MonoTime now, float background_fraction);
  // Gives back the bytes of a batch whose send failed: the debt first, then tokens.
  void refund(uint64_t n);
};

}  // namespace qel::redex
