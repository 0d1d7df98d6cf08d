/*
 * Runs a periodic expiry pass over one fold store while holding only weak references. Each pass
 * upgrades them, purges entries whose time has passed, and signals the generation when anything
 * was removed. The explicit instantiations at the end build the coroutine for four store types,
 * which keeps the template body in this file.
 */
#include "src/adapter/qel/behavior/fold/fold_expiry_sweeper.hpp"

#include "src/adapter/qel/behavior/fold/island_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"
#include "src/runtime/periodic_task.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/mutex.hpp"

#include <shared_mutex>

namespace qel::fold {

namespace {

// One pass; false when the store is gone and the task should end.
template <typename Key, typename Entry>
bool sweep_once(const FoldSweeperRefs<Key, Entry>& refs, Clock& clock) {
  auto table = refs.table.lock();
  auto guard = refs.guard.lock();
  auto counters = refs.counters.lock();
  if (!table || !guard || !counters) return false;
  // A default-constructed lock owns nothing. It takes the subscriber mutex shared only when the
  // slot still exists, and releases it when the pass returns, after the purge.
  std::shared_lock<wire::SharedMutex> subscriber_lock;
  auto subscriber = refs.subscriber.lock();
  if (subscriber) subscriber_lock = std::shared_lock(subscriber->mu);
  // The purge takes the table and guard mutexes itself, so the subscriber lock is always taken
  // before them.
  const std::size_t removed = purge_expired_folds(*table, *guard, *counters, clock.now());
  if (removed > 0) {
    // The bump runs after the purge has released its locks, and is skipped when the signal no
    // longer exists.
    if (auto generation = refs.generation.lock()) generation->bump();
  }
  return true;
}

}  // namespace

template <typename Key, typename Entry>
asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<Key, Entry> refs, Nanos period,
                                              std::shared_ptr<const void> life) {
  (void)life;  // held by the frame until the task ends
  // The clock is read once, before the loop. The lambda captures it and `refs` by reference, and
  // both stay valid because they live in the coroutine frame until the task ends.
  Clock& clock = runtime::Runtime::current().clock();
  // No shutdown of its own: the task ends with its store.
  co_await runtime::run_periodic(
      wire::Duration::from_nanos(static_cast<uint64_t>(period.count())), runtime::ShutdownSignal{},
      [&] { return sweep_once(refs, clock); }, runtime::FirstPass::AfterOnePeriod);
}

template asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<CapabilityFoldKey>, Nanos,
                                                       std::shared_ptr<const void>);
template asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<uint64_t>, Nanos, std::shared_ptr<const void>);
template asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<ResourceFoldKey, ResourceFoldEntry>, Nanos,
                                                       std::shared_ptr<const void>);
template asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<IslandFoldKey, IslandFoldEntry>, Nanos,
                                                       std::shared_ptr<const void>);

}  // namespace qel::fold
