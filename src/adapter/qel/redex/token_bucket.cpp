/*
 * Implements the lazy-refill token bucket: each try_acquire first credits the elapsed time at
 * rate, capped at capacity, then applies its traffic class's rule, and refund returns a failed
 * batch's bytes, debt before tokens.
 */
#include "src/adapter/qel/redex/token_bucket.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qel::redex {

TokenBucket TokenBucket::create(float budget_fraction, MonoTime now) {
  double f = budget_fraction;
  // NaN, infinite, zero or negative fractions become 2^-23, a capacity of about 14.9 bytes per
  // second; anything above 1.0 is clamped to 125,000,000.
  if (!std::isfinite(f) || !(f > 0)) f = std::ldexp(1.0, -23);
  f = std::min(f, 1.0);
  return with_capacity(f * kReplicationBytesPerSecond, now);
}

TokenBucket TokenBucket::with_capacity(double capacity, MonoTime now) {
  TokenBucket b;
  b.last_background_grant = now;
  b.tokens = capacity;
  b.rate = capacity;
  b.capacity = capacity;
  b.last_refill = now;
  return b;
}

bool TokenBucket::try_acquire(uint64_t n, uint8_t traffic_class, MonoTime now, float background_fraction) {
  if (n == 0) return true;
  // A clock that has not moved forward adds nothing and leaves last_refill as it is.
  if (now > last_refill) {
    const double elapsed = std::chrono::duration<double>(now - last_refill).count();
    tokens = std::min(tokens + elapsed * rate, capacity);
    last_refill = now;
  }
  const double want = static_cast<double>(n);
  switch (traffic_class) {
    case 1: {
      // With background fraction 0.25 and capacity 1000 the reserve is 750: a request of 200 with
      // 900 tokens would leave 700, so it falls to the starvation grant below.
      const double reserve = std::max(1.0 - static_cast<double>(background_fraction), 0.0) * capacity;
      if (want <= tokens && tokens - want >= reserve) {
        tokens -= want;
        last_background_grant = now;
        return true;
      }
      if (now - last_background_grant <= background_min_interval) return false;
      if (want > 0.1 * capacity) return false;
      tokens = std::max(tokens - want, 0.0);
      last_background_grant = now;
      return true;
    }
    case 2:
      if (want > 0.5 * capacity) return false;
      tokens = std::max(tokens - want, 0.0);
      debt += want;
      return true;
    default:
      if (want <= tokens) {
        tokens -= want;
        return true;
      }
      // Capacity as an integer: a request above it can never fit, so it waits for a full bucket.
      if (n > static_cast<uint64_t>(capacity) && tokens >= capacity - std::ldexp(1.0, -52)) {
        tokens = 0;
        return true;
      }
      return false;
  }
}

void TokenBucket::refund(uint64_t n) {
  double left = static_cast<double>(n);
  const double d = std::min(left, debt);
  debt -= d;
  left -= d;
  // Tokens are floored to a whole number (a negative count taken as 0) before the rest is added;
  // debt 100 and a refund of 150 clear the debt and add 50 tokens.
  if (left > 0) tokens = std::min(std::floor(std::max(tokens, 0.0)) + left, capacity);
}

}  // namespace qel::redex
