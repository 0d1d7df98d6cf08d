/*
 * Runs the background fsync loops of a persistent file's DiskSegment as coroutines and starts the
 * one a SyncPlan names. Each loop waits on a biased select whose first branch is the shutdown
 * notification, so shutdown wins over a timer or a sync signal ready at the same moment and the
 * loop ends without syncing. Any other wakeup runs one sync_all on the blocking pool and awaits it
 * before waiting again.
 */
#include "src/adapter/qel/redex/sync_task.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

namespace qel::redex {
namespace {

// One `sync_all` on the blocking pool; its failure is dropped (the next trigger retries).
asio::awaitable<void> sync_once(const std::shared_ptr<DiskSegment>& disk) {
  // The job holds its own share of the DiskSegment while it runs on the blocking pool; the sync's
  // result is discarded.
  auto job = runtime::spawn_blocking([disk] { return disk->sync_all(); });
  (void)co_await job.join();
}

}  // namespace

asio::awaitable<void> sync_on_interval_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<runtime::Notify> shutdown,
                                            Nanos interval) {
  for (;;) {
    auto woke = co_await runtime::select_biased(shutdown->notified(), runtime::sleep(interval));
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

asio::awaitable<void> sync_on_notify_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<runtime::Notify> shutdown) {
  // The notification is fetched once, before the loop, so every wait is on the same object.
  const auto wanted = disk->sync_wanted();
  for (;;) {
    auto woke = co_await runtime::select_biased(shutdown->notified(), wanted->notified());
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

asio::awaitable<void> sync_on_interval_or_notify_task(std::shared_ptr<DiskSegment> disk,
                                                      std::shared_ptr<runtime::Notify> shutdown, Nanos interval) {
  const auto wanted = disk->sync_wanted();
  for (;;) {
    auto woke = co_await runtime::select_biased(shutdown->notified(), wanted->notified(), runtime::sleep(interval));
    if (woke.index() == 0) co_return;
    co_await sync_once(disk);
  }
}

std::shared_ptr<runtime::Notify> start_sync_task(const SyncPlan& plan, std::shared_ptr<DiskSegment> disk) {
  // With no task, no Notify is made and nothing is spawned; the caller gets null.
  if (plan.task == SyncTaskKind::None) return nullptr;
  auto shutdown = std::make_shared<runtime::Notify>();
  switch (plan.task) {
    case SyncTaskKind::None:
      break;
    case SyncTaskKind::OnInterval:
      runtime::spawn_detached(sync_on_interval_task(std::move(disk), shutdown, plan.interval.to_nanos()));
      break;
    case SyncTaskKind::OnNotify:
      runtime::spawn_detached(sync_on_notify_task(std::move(disk), shutdown));
      break;
    case SyncTaskKind::OnIntervalOrNotify:
      runtime::spawn_detached(sync_on_interval_or_notify_task(std::move(disk), shutdown, plan.interval.to_nanos()));
      break;
  }
  return shutdown;
}

}  // namespace qel::redex
