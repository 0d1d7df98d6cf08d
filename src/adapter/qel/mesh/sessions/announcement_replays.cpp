/*
 * Admits announcement replays against a global running limit and a bounded FIFO of waiting peers.
 * `request` starts a replay or queues it, and `finished` hands the freed place straight to the
 * longest-waiting peer.
 */
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"

#include "wire/src/bug.hpp"

#include <utility>

namespace qel::mesh {

AnnouncementReplays::AnnouncementReplays(std::size_t concurrent, std::size_t max_waiting)
    : concurrent_(concurrent), max_waiting_(max_waiting) {
  if (concurrent == 0 || max_waiting == 0) bug("announcement replays with a zero limit");
}

void AnnouncementReplays::enqueue(uint64_t peer) {
  // A peer already waiting keeps its place; when the queue is full, the oldest waiter is evicted
  // before this one is appended.
  if (!queued_.insert(peer).second) return;
  if (queue_.size() >= max_waiting_) {
    queued_.erase(queue_.front());
    queue_.pop_front();
  }
  queue_.push_back(peer);
}

bool AnnouncementReplays::request(uint64_t peer) {
  wire::MutexLock lock(mu_);
  if (queued_.contains(peer)) return false;
  Running& r = running_[peer];
  if (r.count >= 2) {
    r.again = true;  // once more, after the ones waiting
    return false;
  }
  if (total_ < concurrent_) {
    ++r.count;
    ++total_;
    return true;
  }
  // Drops the entry `running_[peer]` just created, so `running_` holds only peers with a replay
  // running.
  if (r.count == 0) running_.erase(peer);
  enqueue(peer);
  return false;
}

std::optional<uint64_t> AnnouncementReplays::finished(uint64_t peer) {
  wire::MutexLock lock(mu_);
  const auto it = running_.find(peer);
  if (it == running_.end() || it->second.count == 0) return std::nullopt;
  --it->second.count;
  --total_;
  if (std::exchange(it->second.again, false)) enqueue(peer);
  if (it->second.count == 0) running_.erase(it);
  if (queue_.empty()) return std::nullopt;
  const uint64_t next = queue_.front();
  queue_.pop_front();
  queued_.erase(next);
  // The waiter takes the freed place, so `total_` ends unchanged: at 16 of 16 it stays 16, and the
  // returned peer is already counted as running.
  ++running_[next].count;
  ++total_;
  return next;
}

std::size_t AnnouncementReplays::running() const {
  wire::MutexLock lock(mu_);
  return total_;
}

std::size_t AnnouncementReplays::waiting() const {
  wire::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace qel::mesh
