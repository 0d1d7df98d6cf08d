/*
 * Keeps, per announcing node, the highest-version capability announcement with its JSON, within a
 * capacity enforced by evicting the earliest store. offer checks the version under the lock,
 * writes the JSON and copies the announcement outside it, then relocks and checks again before
 * storing. Each store takes a new sequence number in order_, so its smallest key is always the
 * oldest stored entry. fresh_json and remove_expired both decide by announcement_fresh.
 */
#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qel::mesh {

bool announcement_fresh(const behavior::CapabilityAnnouncement& a, WallTime now) noexcept {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint64_t age_secs = 0;
  // Age is in whole seconds, truncated; a timestamp at or after now, or a wall clock at or before
  // the epoch, gives age 0. For example, timestamp 10 s and now 12.9 s give age 2, which is fresh
  // with ttl 3. A ttl of 0 is never fresh.
  if (since_epoch > 0 && static_cast<uint64_t>(since_epoch) > a.timestamp_ns) {
    age_secs = (static_cast<uint64_t>(since_epoch) - a.timestamp_ns) / 1'000'000'000ULL;
  }
  return age_secs < a.ttl_secs;
}

// A capacity of 0 is raised to 1.
LatestSignedAnnouncements::LatestSignedAnnouncements(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool LatestSignedAnnouncements::offer(const behavior::CapabilityAnnouncement& a, std::optional<std::string> json) {
  {
    wire::MutexLock lock(mutex_);
    const auto it = slots_.find(a.node_id);
    // Equal versions are rejected too, so offering the same announcement again stores nothing.
    if (it != slots_.end() && it->second.announcement->version >= a.version) return false;
  }
  auto text = std::make_shared<const std::string>(json ? std::move(*json) : a.to_json());
  auto copy = std::make_shared<const behavior::CapabilityAnnouncement>(a);
  wire::MutexLock lock(mutex_);
  auto it = slots_.find(a.node_id);
  if (it != slots_.end()) {
    if (it->second.announcement->version >= a.version) return false;  // a newer one came meanwhile
    order_.erase(it->second.stored);
  } else {
    // Eviction happens only when a new node is added; a replacement keeps the size unchanged.
    if (slots_.size() >= capacity_ && !order_.empty()) {
      slots_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
    it = slots_.emplace(a.node_id, Slot{}).first;
  }
  // A replacement takes a new sequence number, so a refreshed node moves to the back of the
  // eviction order.
  it->second = Slot{std::move(copy), std::move(text), next_};
  order_.emplace(next_++, a.node_id);
  return true;
}

std::shared_ptr<const behavior::CapabilityAnnouncement> LatestSignedAnnouncements::get(uint64_t node_id) const {
  wire::MutexLock lock(mutex_);
  const auto it = slots_.find(node_id);
  return it == slots_.end() ? nullptr : it->second.announcement;
}

std::vector<std::shared_ptr<const std::string>> LatestSignedAnnouncements::fresh_json(uint64_t leave_out,
                                                                                     WallTime now) const {
  std::vector<std::shared_ptr<const std::string>> out;
  wire::MutexLock lock(mutex_);
  out.reserve(slots_.size());
  for (const auto& [node, slot] : slots_) {
    if (node != leave_out && announcement_fresh(*slot.announcement, now)) out.push_back(slot.json);
  }
  return out;
}

std::size_t LatestSignedAnnouncements::remove_expired(WallTime now) {
  wire::MutexLock lock(mutex_);
  std::size_t removed = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (announcement_fresh(*it->second.announcement, now)) {
      ++it;
      continue;
    }
    order_.erase(it->second.stored);
    it = slots_.erase(it);
    ++removed;
  }
  return removed;
}

std::size_t LatestSignedAnnouncements::size() const {
  wire::MutexLock lock(mutex_);
  return slots_.size();
}

}  // namespace qel::mesh
