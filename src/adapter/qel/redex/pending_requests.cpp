#include "src/adapter/qel/redex/pending_requests.hpp"

#include <chrono>

namespace qel::redex {

void PendingRequests::insert(uint64_t peer, uint64_t request_id, MonoTime sent) {
  std::lock_guard lock(mu_);
  const Key key{peer, request_id};
  if (auto it = slots_.find(key); it != slots_.end()) {
    order_.splice(order_.begin(), order_, it->second.at);
    it->second.sent = sent;
    return;
  }
  if (capacity_ == 0) return;
  if (slots_.size() >= capacity_) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  slots_.emplace(key, Slot{sent, order_.begin()});
}

bool PendingRequests::take_fresh(uint64_t peer, uint64_t request_id, MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = slots_.find({peer, request_id});
  if (it == slots_.end()) return false;
  const MonoTime sent = it->second.sent;
  order_.erase(it->second.at);
  slots_.erase(it);
  const auto elapsed = now > sent ? std::chrono::duration_cast<std::chrono::seconds>(now - sent).count() : 0;
  return elapsed < kAnswerWindowSecs;
}

void PendingRequests::forget_peer(uint64_t peer) {
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->first.first == peer) {
      order_.erase(it->second.at);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

bool PendingRequests::contains(uint64_t peer, uint64_t request_id) const {
  std::lock_guard lock(mu_);
  return slots_.contains({peer, request_id});
}

}  // namespace qel::redex
