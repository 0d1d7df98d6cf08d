/*
 * Counts completion signals per key in maps under one mutex and wakes every waiter on each change.
 * A wait re-checks its count under the lock until the count reaches the target or the limit
 * passes.
 */
#include "tests/support/completion_log.hpp"

namespace qel::test {

inline namespace QEL_TEST_LOCAL {

// An absent key counts as zero. A query made before any signal returns 0 without inserting an
// entry.
template <typename Map, typename Key>
size_t count_of(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

}  // namespace QEL_TEST_LOCAL

void CompletionLog::route_record_done(uint64_t origin, bool applied) {
  {
    std::lock_guard lock(mu_);
    ++records_done_[origin];
    // An applied record is always counted as done as well, so records_applied never exceeds
    // records_done for an origin.
    if (applied) ++records_applied_[origin];
  }
  // The notify comes after the lock is released, so a woken waiter does not block at once on mu_.
  changed_.notify_all();
}

void CompletionLog::peer_torn_down(uint64_t peer) {
  {
    std::lock_guard lock(mu_);
    ++teardowns_[peer];
  }
  changed_.notify_all();
}

void CompletionLog::packet_done(uint64_t sender, uint64_t stream_id) {
  {
    std::lock_guard lock(mu_);
    // Packets are keyed by (sender, stream_id) together, so the same stream id from two senders is
    // counted apart.
    ++packets_[{sender, stream_id}];
  }
  changed_.notify_all();
}

size_t CompletionLog::records_done(uint64_t origin) const {
  std::lock_guard lock(mu_);
  return count_of(records_done_, origin);
}

size_t CompletionLog::records_applied(uint64_t origin) const {
  std::lock_guard lock(mu_);
  return count_of(records_applied_, origin);
}

size_t CompletionLog::teardowns(uint64_t peer) const {
  std::lock_guard lock(mu_);
  return count_of(teardowns_, peer);
}

size_t CompletionLog::packets_done(uint64_t sender, uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  return count_of(packets_, std::pair{sender, stream_id});
}

template <typename Count>
bool CompletionLog::wait_for(Count count, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate runs under the lock, so `count` reads the maps directly. It is true at once when
  // the count is already `n` or more, for example when `n` is 0.
  return changed_.wait_for(lock, limit, [&] { return count() >= n; });
}

bool CompletionLog::wait_records_done(uint64_t origin, size_t n, std::chrono::milliseconds limit) {
  return wait_for([&] { return count_of(records_done_, origin); }, n, limit);
}

bool CompletionLog::wait_records_applied(uint64_t origin, size_t n, std::chrono::milliseconds limit) {
  return wait_for([&] { return count_of(records_applied_, origin); }, n, limit);
}

bool CompletionLog::wait_packets_done(uint64_t sender, uint64_t stream_id, size_t n, std::chrono::milliseconds limit) {
  return wait_for([&] { return count_of(packets_, std::pair{sender, stream_id}); }, n, limit);
}

}  // namespace qel::test
