/*
 * Implements the status record's locked reads and its single writer; readers share `lock_`, while
 * the friend store takes it exclusively.
 */
#include "src/adapter/qel/behavior/capability_status.hpp"

#include "src/adapter/qel/behavior/capability_views.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <utility>

namespace qel::behavior {

std::optional<CapabilitySet> CapabilityStatus::snapshot() const {
  wire::ReaderLock read(lock_);
  return snapshot_;
}

CapabilityStatusFields CapabilityStatus::read() const {
  wire::ReaderLock read(lock_);
  CapabilityStatusFields out;
  // With no store yet, `packed_summary` stays empty.
  if (snapshot_) out.packed_summary = packed_capability_summary(*snapshot_);
  out.fingerprint = fingerprint_.load(std::memory_order_acquire);
  out.update_counter = update_counter_.load(std::memory_order_acquire);
  return out;
}

void store_capability_fingerprint(CapabilityStatus& status, CapabilitySet set) {
  // Computed before the lock is taken, so the writer holds it only briefly.
  const uint64_t fingerprint = capability_fingerprint(set);
  // Declared outside the locked block, so the replaced set is destroyed after the lock is
  // released.
  std::optional<CapabilitySet> old;
  {
    wire::MutexLock write(status.lock_);
    // Raised on every store, even when the new set equals the old.
    status.update_counter_.fetch_add(1, std::memory_order_relaxed);
    status.fingerprint_.store(fingerprint, std::memory_order_release);
    old = std::exchange(status.snapshot_, std::move(set));
  }
}

}  // namespace qel::behavior
