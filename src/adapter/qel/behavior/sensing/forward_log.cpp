/*
 * should_forward updates the map under one shard lock, then records each newly stored instant in
 * the queue, then removes aged entries when the map is large. The queue only points at candidates:
 * removal rechecks the map's stored instant, so a key stored again later survives its older queue
 * record. The queue lock is taken before a shard lock, never while one is held.
 */
#include "src/adapter/qel/behavior/sensing/forward_log.hpp"

#include "src/runtime/instant.hpp"

#include <chrono>

namespace qel::sensing {

namespace {

constexpr auto kStale = std::chrono::milliseconds(100);

}  // namespace

bool InterestForwardLog::should_forward(uint64_t node, const Key32& interest_key, uint32_t window_nanos, MonoTime now) {
  const NodeInterestKey key{node, interest_key};
  bool stored = false;
  const bool forward = map_.update(key, [&](MonoTime* last, std::optional<MonoTime>& insert) {
    if (!last) {
      insert = now;
      stored = true;
      return true;
    }
    const Duration elapsed = runtime::elapsed_between(*last, now);
    // With window_nanos 50,000,000: 30 ms elapsed is refused, 60 ms forwards, and 1.02 s forwards
    // through the seconds test even though its subsecond part of 20 ms is below the window.
    if (elapsed.secs() >= 1 || elapsed.subsec_nanos() >= window_nanos) {
      // An elapsed time of zero forwards only with a window of 0; the stored instant is then
      // unchanged, so its queue record still matches and no new one is added.
      stored = *last != now;
      *last = now;
      return true;
    }
    return false;
  });
  if (stored) note_store(key, now);
  if (map_.size() > kCleanAbove) remove_aged(now);
  return forward;
}

size_t InterestForwardLog::queued() const {
  wire::MutexLock lock(aged_mu_);
  return aged_.size();
}

void InterestForwardLog::note_store(const NodeInterestKey& key, MonoTime at) {
  wire::MutexLock lock(aged_mu_);
  aged_.emplace_back(at, key);
  // Below the bound nothing is removed, and a key stored again and again would grow the queue.
  if (aged_.size() > 2 * kCleanAbove && aged_.size() > 2 * map_.size()) compact_locked();
}

void InterestForwardLog::compact_locked() {
  std::deque<std::pair<MonoTime, NodeInterestKey>> kept;
  for (const auto& [at, key] : aged_) {
    const auto stored = map_.get(key);
    // A record is kept only while the map still holds exactly its instant.
    if (stored && *stored == at) kept.emplace_back(at, key);
  }
  aged_checked_.fetch_add(aged_.size(), std::memory_order_relaxed);
  aged_ = std::move(kept);
}

void InterestForwardLog::remove_aged(MonoTime now) {
  wire::MutexLock lock(aged_mu_);
  // The front holds the oldest store, so the loop stops at the first record less than 100 ms old.
  while (!aged_.empty() && now - aged_.front().first >= kStale) {
    const NodeInterestKey key = aged_.front().second;
    aged_.pop_front();
    aged_checked_.fetch_add(1, std::memory_order_relaxed);
    // A later store of the key keeps it; one that old goes.
    map_.with_write(key, [&](auto& map, const auto& k) {
      const auto it = map.find(k);
      // The entry is rechecked under the shard lock, since a newer store of the key may have
      // replaced the instant this record noted.
      if (it != map.end() && now - it->second >= kStale) map.erase(it);
    });
  }
}

}  // namespace qel::sensing
