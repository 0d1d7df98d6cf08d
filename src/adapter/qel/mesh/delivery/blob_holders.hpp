#pragma once
// Bounds on the blob holder tasks a node runs for fetch requests: at most `per_peer` at a time for
// one requesting peer and `per_node` in all. A request above either bound is dropped and counted;
// a slot comes back when the holder task that holds it ends (finished or aborted).
//
// Thread-safety: one mutex around the counts; both receive tasks may take slots at once. Releasing
// a slot the limits do not count is a broken invariant (`bug`).

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qel::mesh {

class BlobHolderLimits {
 public:
  // A running holder's claim on its slots; released when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limits_(std::move(other.limits_)), peer_(other.peer_) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class BlobHolderLimits;
    Slot(std::shared_ptr<BlobHolderLimits> limits, uint64_t peer) : limits_(std::move(limits)), peer_(peer) {}
    std::shared_ptr<BlobHolderLimits> limits_;
    uint64_t peer_ = 0;
  };

  // Bounds of at least 1.
  BlobHolderLimits(size_t per_peer, size_t per_node);
  BlobHolderLimits(const BlobHolderLimits&) = delete;
  BlobHolderLimits& operator=(const BlobHolderLimits&) = delete;

  // A slot for one more holder serving `peer`, or none (counted as dropped) at either bound.
  static std::optional<Slot> try_acquire(const std::shared_ptr<BlobHolderLimits>& limits, uint64_t peer);

  size_t running() const;
  size_t running_for(uint64_t peer) const;
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  size_t per_peer() const noexcept { return per_peer_; }
  size_t per_node() const noexcept { return per_node_; }

 private:
  void release(uint64_t peer);

  const size_t per_peer_;
  const size_t per_node_;
  mutable wire::Mutex mu_;
  size_t running_ QEL_GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, size_t> by_peer_ QEL_GUARDED_BY(mu_);  // no zero counts
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qel::mesh
