/*
 * Wraps an LRU map keyed by (peer, request id) under one mutex, which each method holds for its
 * whole run, so insert, take and forget never interleave.
 */
#include "src/adapter/qel/redex/pending_requests.hpp"

#include "wire/src/mutex.hpp"

#include <chrono>

namespace qel::redex {

void PendingRequests::insert(uint64_t peer, uint64_t request_id, MonoTime sent) {
  wire::MutexLock lock(mu_);
  sent_.insert({peer, request_id}, sent);
}

bool PendingRequests::take_fresh(uint64_t peer, uint64_t request_id, MonoTime now) {
  wire::MutexLock lock(mu_);
  const auto sent = sent_.take({peer, request_id});
  if (!sent) return false;
  // Whole seconds, truncated: an answer 29.9 s after its request counts as 29 and passes, while
  // 30.0 s fails.
  const auto elapsed = now > *sent ? std::chrono::duration_cast<std::chrono::seconds>(now - *sent).count() : 0;
  return elapsed < kAnswerWindowSecs;
}

void PendingRequests::forget_peer(uint64_t peer) {
  wire::MutexLock lock(mu_);
  // Scans every entry, so the cost grows with the map's size.
  sent_.erase_if([&](const std::pair<uint64_t, uint64_t>& key) { return key.first == peer; });
}

std::size_t PendingRequests::size() const {
  wire::MutexLock lock(mu_);
  return sent_.size();
}

bool PendingRequests::contains(uint64_t peer, uint64_t request_id) const {
  wire::MutexLock lock(mu_);
  return sent_.contains({peer, request_id});
}

}  // namespace qel::redex
