#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"

#include "wire/src/mutex.hpp"

namespace qel::subnet {

void AdmissionRateLimiter::refill_to(Bucket& bucket, uint64_t now_ns) const {
  if (now_ns <= bucket.refilled_at_ns) return;
  constexpr unsigned __int128 kSecond = 1'000'000'000;
  const unsigned __int128 elapsed = now_ns - bucket.refilled_at_ns;
  const unsigned __int128 gained = elapsed * refill_ / kSecond;
  if (gained >= burst_ - bucket.tokens) {
    bucket.tokens = burst_;
    bucket.refilled_at_ns = now_ns;
    return;
  }
  bucket.tokens += static_cast<uint64_t>(gained);
  // Keep the fraction of a token already earned.
  bucket.refilled_at_ns += static_cast<uint64_t>(gained * kSecond / refill_);
}

bool AdmissionRateLimiter::try_acquire(uint64_t sender, uint64_t now_ns) {
  wire::MutexLock lock(mu_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= capacity_) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill_to(b->second, now_ns);
        b = b->second.tokens >= burst_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= capacity_) return false;
    }
    it = buckets_.emplace(sender, Bucket{burst_, now_ns}).first;
  } else {
    refill_to(it->second, now_ns);
  }
  if (it->second.tokens == 0) return false;
  --it->second.tokens;
  return true;
}

}  // namespace qel::subnet
