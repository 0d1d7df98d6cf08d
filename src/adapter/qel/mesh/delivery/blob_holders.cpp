/*
 * Counts blob holder slots per requesting peer and across the node under one mutex. try_acquire
 * hands out a move-only Slot that keeps the limits alive through its shared_ptr and gives its
 * count back when destroyed. A refusal only bumps an atomic counter and takes nothing.
 */
#include "src/adapter/qel/mesh/delivery/blob_holders.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

namespace qel::mesh {

// A moved-from slot has a null limits_, so only the slot still holding the claim releases it,
// exactly once.
BlobHolderLimits::Slot::~Slot() {
  if (limits_) limits_->release(peer_);
}

BlobHolderLimits::BlobHolderLimits(size_t per_peer, size_t per_node) : per_peer_(per_peer), per_node_(per_node) {
  if (per_peer == 0 || per_node == 0) bug("blob holder limits must be at least 1 ({} per peer, {} per node)", per_peer, per_node);
}

std::optional<BlobHolderLimits::Slot> BlobHolderLimits::try_acquire(const std::shared_ptr<BlobHolderLimits>& limits,
                                                                   uint64_t peer) {
  BlobHolderLimits& l = *limits;
  {
    wire::MutexLock lock(l.mu_);
    if (l.running_ < l.per_node_) {
      // operator[] inserts a zero count for a new peer; it is erased below when the count is not
      // raised, keeping by_peer_ free of zero counts.
      size_t& mine = l.by_peer_[peer];
      if (mine < l.per_peer_) {
        ++mine;
        ++l.running_;
        return Slot(limits, peer);
      }
      if (mine == 0) l.by_peer_.erase(peer);
    }
  }
  l.dropped_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void BlobHolderLimits::release(uint64_t peer) {
  wire::MutexLock lock(mu_);
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end() || it->second == 0 || running_ == 0) bug("blob holder slot of peer {:#x} released twice", peer);
  if (--it->second == 0) by_peer_.erase(it);
  --running_;
}

size_t BlobHolderLimits::running() const {
  wire::MutexLock lock(mu_);
  return running_;
}

size_t BlobHolderLimits::running_for(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  const auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second;
}

}  // namespace qel::mesh
