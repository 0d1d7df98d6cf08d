#pragma once
// The background task that makes a persistent file's appends durable, as its fsync policy asks:
// on a timer, when the append path signals a threshold, or whichever comes first.
//
// Each task holds a share of the file's `DiskSegment` (never of the file, so it does not keep the
// file alive) and a shutdown notification whose other share the file keeps; the file's drop
// signals it (notify-one, so a task busy syncing sees it at its next wait) and the task ends
// without a last sync. A signal that arrives during a sync is kept and gives exactly one more sync
// after it; further signals in the meantime collapse into that one. A failed sync is ignored and
// the next trigger tries again.
//
// The fsyncs themselves run on the runtime's blocking pool, so a slow disk never holds up a
// runtime worker; the task awaits them one at a time.

#include "src/adapter/qel/redex/disk_segment.hpp"
#include "src/adapter/qel/redex/file_config.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace qel::redex {

asio::awaitable<void> sync_on_interval_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<runtime::Notify> shutdown,
                                            Nanos interval);
asio::awaitable<void> sync_on_notify_task(std::shared_ptr<DiskSegment> disk, std::shared_ptr<runtime::Notify> shutdown);
asio::awaitable<void> sync_on_interval_or_notify_task(std::shared_ptr<DiskSegment> disk,
                                                      std::shared_ptr<runtime::Notify> shutdown, Nanos interval);

// Spawns the task `plan` asks for on the calling thread's runtime and returns its shutdown
// notification; nothing (and no runtime needed) when the plan has no task.
std::shared_ptr<runtime::Notify> start_sync_task(const SyncPlan& plan, std::shared_ptr<DiskSegment> disk);

}  // namespace qel::redex
