/*
 * Keeps a token bucket per sender in a table bounded by capacity, all behind one mutex. Time
 * arithmetic uses 128-bit integers, so elapsed nanoseconds times refill cannot overflow.
 */
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <cstdint>

namespace qel::subnet {

void AdmissionRateLimiter::refill_to(Bucket& bucket, uint64_t now_ns) const {
  if (now_ns <= bucket.refilled_at_ns) return;
  constexpr unsigned __int128 kSecond = 1'000'000'000;
  const unsigned __int128 elapsed = now_ns - bucket.refilled_at_ns;
  // Only whole tokens are counted: 1.5 s at refill 2 gains 3.
  const unsigned __int128 gained = elapsed * refill_ / kSecond;
  // Comparing against the headroom before adding keeps tokens at or below burst. A bucket that
  // fills up has its time reset to now, dropping any leftover fraction.
  if (gained >= burst_ - bucket.tokens) {
    bucket.tokens = burst_;
    bucket.refilled_at_ns = now_ns;
    return;
  }
  bucket.tokens += static_cast<uint64_t>(gained);
  // Keep the fraction of a token already earned.
  bucket.refilled_at_ns += static_cast<uint64_t>(gained * kSecond / refill_);
}

uint64_t AdmissionRateLimiter::full_at(const Bucket& bucket) const {
  if (bucket.tokens >= burst_) return bucket.refilled_at_ns;
  constexpr unsigned __int128 kSecond = 1'000'000'000;
  // The wait is rounded up: burst 10, 7 tokens and refill 2 give 1.5 s.
  const unsigned __int128 wait = ((burst_ - bucket.tokens) * kSecond + refill_ - 1) / refill_;
  const unsigned __int128 at = bucket.refilled_at_ns + wait;
  return at > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(at);
}

bool AdmissionRateLimiter::try_acquire(uint64_t sender, uint64_t now_ns) {
  wire::MutexLock lock(mu_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= capacity_) {
      // Before next_walk_ns_, no tracked bucket can be full, so a walk could free nothing.
      if (now_ns < next_walk_ns_) return false;
      ++walks_;
      uint64_t first_full = UINT64_MAX;
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill_to(b->second, now_ns);
        if (b->second.tokens >= burst_) {
          // A full bucket is no different from a fresh one, so forgetting it loses nothing.
          b = buckets_.erase(b);
          continue;
        }
        first_full = std::min(first_full, full_at(b->second));
        ++b;
      }
      next_walk_ns_ = first_full;
      if (buckets_.size() >= capacity_) return false;
    }
    it = buckets_.emplace(sender, Bucket{burst_, now_ns}).first;
    // The newcomer's bucket, one token short once it is taken below, may be the first full again.
    Bucket taken{burst_ - 1, now_ns};
    next_walk_ns_ = std::min(next_walk_ns_, full_at(taken));
  } else {
    refill_to(it->second, now_ns);
  }
  // Reached only by a known sender whose refilled bucket is still empty, since a newcomer starts
  // at burst.
  if (it->second.tokens == 0) return false;
  --it->second.tokens;
  return true;
}

}  // namespace qel::subnet
