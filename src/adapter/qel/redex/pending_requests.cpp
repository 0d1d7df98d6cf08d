#include "src/adapter/qel/redex/pending_requests.hpp"

#include <chrono>

namespace qel::redex {

void PendingRequests::insert(uint64_t peer, uint64_t request_id, MonoTime sent) {
  std::lock_guard lock(mu_);
  sent_.insert({peer, request_id}, sent);
}

bool PendingRequests::take_fresh(uint64_t peer, uint64_t request_id, MonoTime now) {
  std::lock_guard lock(mu_);
  const auto sent = sent_.take({peer, request_id});
  if (!sent) return false;
  const auto elapsed = now > *sent ? std::chrono::duration_cast<std::chrono::seconds>(now - *sent).count() : 0;
  return elapsed < kAnswerWindowSecs;
}

void PendingRequests::forget_peer(uint64_t peer) {
  std::lock_guard lock(mu_);
  sent_.erase_if([&](const std::pair<uint64_t, uint64_t>& key) { return key.first == peer; });
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mu_);
  return sent_.size();
}

bool PendingRequests::contains(uint64_t peer, uint64_t request_id) const {
  std::lock_guard lock(mu_);
  return sent_.contains({peer, request_id});
}

}  // namespace qel::redex
