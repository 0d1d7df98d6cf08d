#pragma once
// The node's limit on subnet-admission requests per sender: a capacity of tracked senders, a
// burst and a refill per sender, and the per-sender state, empty when built. Thread-safe: one
// mutex guards the per-sender state.

#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qel::subnet {

class AdmissionRateLimiter {
 public:
  struct Bucket {
    uint64_t tokens = 0;
    uint64_t refilled_at_ns = 0;
  };

  uint64_t capacity() const noexcept { return capacity_; }
  uint32_t burst() const noexcept { return burst_; }
  uint32_t refill() const noexcept { return refill_; }
  size_t tracked() const {
    wire::MutexLock lock(mu_);
    return buckets_.size();
  }

  // Takes one request token of `sender` at `now_ns` (monotonic nanoseconds); false when the sender
  // has none left. Each sender starts with `burst` tokens and regains `refill` per second, up to
  // `burst`. At most `capacity` senders are tracked: a new sender finding the table full first
  // forgets the senders whose buckets are full again (they are as good as new), and is refused
  // when none is. A walk that leaves the table full notes when the first bucket it kept is full
  // again, and no walk runs before then: a newcomer meeting a full table of senders still short of
  // tokens is refused without one.
  bool try_acquire(uint64_t sender, uint64_t now_ns);
  // How many full-table walks ran.
  uint64_t walks() const {
    wire::MutexLock lock(mu_);
    return walks_;
  }

  // Capacity, burst and refill are all non-zero (the node's option record is checked for that).
  AdmissionRateLimiter(uint64_t capacity, uint32_t burst, uint32_t refill)
      : capacity_(capacity), burst_(burst), refill_(refill) {}

 private:
  const uint64_t capacity_;
  const uint32_t burst_;
  const uint32_t refill_;
  mutable wire::Mutex mu_;
  // Brings the bucket up to `now_ns`.
  void refill_to(Bucket& bucket, uint64_t now_ns) const QEL_REQUIRES(mu_);
  // When the bucket holds `burst` tokens again.
  uint64_t full_at(const Bucket& bucket) const QEL_REQUIRES(mu_);

  uint64_t next_walk_ns_ QEL_GUARDED_BY(mu_) = 0;  // no bucket is full again before this
  uint64_t walks_ QEL_GUARDED_BY(mu_) = 0;

  std::unordered_map<uint64_t, Bucket, wire::SipHasher> buckets_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::subnet
