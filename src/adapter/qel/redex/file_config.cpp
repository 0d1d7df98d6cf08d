/*
 * Turns an fsync policy into the append path's sync thresholds and the kind of background sync
 * task the policy needs.
 */
#include "src/adapter/qel/redex/file_config.hpp"

#include <algorithm>

namespace qel::redex {

SyncPlan sync_plan(const FsyncPolicy& policy) {
  SyncPlan plan;
  switch (policy.kind) {
    case FsyncPolicy::Kind::Never:
      break;
    case FsyncPolicy::Kind::EveryN:
      // A count of 0 is raised to 1, so the task is signalled after every event.
      plan.every_events = std::max<uint64_t>(policy.count, 1);
      plan.task = SyncTaskKind::OnNotify;
      break;
    case FsyncPolicy::Kind::Interval:
      // A zero interval leaves the task at None, so nothing syncs in the background.
      if (!policy.interval.is_zero()) {
        plan.task = SyncTaskKind::OnInterval;
        plan.interval = policy.interval;
      }
      break;
    case FsyncPolicy::Kind::IntervalOrBytes:
      plan.every_bytes = policy.count;
      if (!policy.interval.is_zero()) {
        plan.task = SyncTaskKind::OnIntervalOrNotify;
        plan.interval = policy.interval;
      } else if (policy.count != 0) {
        plan.task = SyncTaskKind::OnNotify;
      }
      break;
  }
  return plan;
}

}  // namespace qel::redex
