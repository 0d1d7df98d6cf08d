#pragma once
// The grants a node holds, bound to keys: an immutable ordered snapshot swapped atomically, and a
// change counter whose lock serialises every writer.
//
// Readers load the snapshot without locking. Writers (`put`, `withdraw`) take the change lock;
// a verified view of the keyed store holds it while it lives, so writers wait for the view. The
// counter never passes u64::MAX - 2; a snapshot made at or past that point carries the exhausted
// flag.

#include "src/adapter/qel/mesh/core/row_store.hpp"
#include "wire/src/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qel::mesh {

struct GrantSnapshot {
  bool exhausted = false;
  uint64_t version = 0;  // the counter's value after the change that made this snapshot
  std::map<Key32, std::shared_ptr<const GrantEntry>> grants;
};

class GrantMap {
 public:
  GrantMap() : snapshot_(std::make_shared<const GrantSnapshot>()) {}

  std::shared_ptr<const GrantSnapshot> load() const { return snapshot_.load(std::memory_order_acquire); }
  // The change lock: writers and verified views hold it.
  std::mutex& change_lock() { return change_lock_; }
  uint64_t counter() const { return counter_.load(std::memory_order_acquire); }

  // Puts (or replaces) the grant under `grant_id`.
  void put(const Key32& grant_id, std::shared_ptr<const GrantEntry> entry);
  // Removes the grant under `grant_id` when its stamp still is `stamp`; true when it did.
  bool withdraw(const Key32& grant_id, uint64_t stamp);

  // Test seam: puts the counter at `value`. The caller holds no lock.
  void set_counter_for_testing(uint64_t value) {
    wire::MutexLock lock(change_lock_);
    counter_.store(value, std::memory_order_release);
  }

 private:
  void publish_locked(std::map<Key32, std::shared_ptr<const GrantEntry>> grants);

  std::atomic<std::shared_ptr<const GrantSnapshot>> snapshot_;
  std::mutex change_lock_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace qel::mesh
