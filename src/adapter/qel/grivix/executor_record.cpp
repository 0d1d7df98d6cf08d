/*
 * Implements the executor's log ring. `append` numbers each entry from an atomic counter and
 * offers it to the sink outside the lock; `entries` copies the ring under a reader lock.
 */
#include "src/adapter/qel/grivix/executor_record.hpp"

#include "wire/src/mutex.hpp"

#include <mutex>
#include <utility>

namespace qel::grivix {

void ExecutorLog::append(ExecutorLogEntry entry, const ExecutorLogSink& sink) {
  entry.seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (sink) (void)sink(entry);
  wire::MutexLock lock(mu_);
  if (ring_.size() >= kCap) ring_.pop_front();
  ring_.push_back(std::move(entry));
}

std::vector<ExecutorLogEntry> ExecutorLog::entries() const {
  wire::ReaderLock lock(mu_);
  return {ring_.begin(), ring_.end()};
}

}  // namespace qel::grivix
