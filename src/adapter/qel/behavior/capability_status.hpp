#pragma once
// The node's record of its own latest capability set, for the status record it floods: the set,
// its fingerprint and a counter raised on every store.
//
// Thread-safety: `store` holds the write lock while it raises the counter, stores the fingerprint
// and swaps the set; `read` takes all three under the read lock, so a reader sees them from one
// store. The fingerprint and the counter can also be read alone without the lock.

#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "wire/src/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>

namespace qel::behavior {

struct CapabilityStatusFields {
  std::optional<uint64_t> packed_summary;  // of the stored set; nothing before the first store
  uint64_t fingerprint = 0;
  uint64_t update_counter = 0;
};

class CapabilityStatus {
 public:
  uint64_t fingerprint() const { return fingerprint_.load(std::memory_order_acquire); }
  uint64_t update_counter() const { return update_counter_.load(std::memory_order_acquire); }
  std::optional<CapabilitySet> snapshot() const;

  // The status record's fields: the packed summary of the stored set, the fingerprint and the
  // counter, from one store.
  CapabilityStatusFields read() const;

 private:
  friend void store_capability_fingerprint(CapabilityStatus& status, CapabilitySet set);

  std::atomic<uint64_t> fingerprint_{0};
  std::atomic<uint64_t> update_counter_{0};
  mutable wire::SharedMutex lock_;
  std::optional<CapabilitySet> snapshot_;  // guarded by lock_
};

// Computes the set's fingerprint, then under the write lock raises the counter by one, stores the
// fingerprint and replaces the snapshot with the set.
void store_capability_fingerprint(CapabilityStatus& status, CapabilitySet set);

}  // namespace qel::behavior
