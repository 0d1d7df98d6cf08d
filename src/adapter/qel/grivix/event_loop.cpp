/*
 * Assembles the event loop's state snapshot. The one-argument form reads the failure journal and
 * the migration-rows source when each is installed, and leaves their rows empty otherwise. It then
 * passes them, with the loop's state, targets and audit and log rows, to `build_state_snapshot`.
 */
#include "src/adapter/qel/grivix/event_loop.hpp"

namespace qel::grivix {

GrivixStateSnapshot GrivixEventLoop::build_snapshot(MonoTime now) const {
  SharedRows<FailureRow> failures;
  if (journals.failures) failures = journals.failures->rows();
  SharedRows<MigrationRow> migrations;
  if (migration_rows) migrations = SharedRows<MigrationRow>(migration_rows->migration_rows());
  return build_snapshot(now, std::move(failures), std::move(migrations));
}

GrivixStateSnapshot GrivixEventLoop::build_snapshot(MonoTime now, SharedRows<FailureRow> failures,
                                                    SharedRows<MigrationRow> migrations) const {
  return build_state_snapshot(SnapshotInputs{now, state, replica_targets, std::move(failures), journals.audit.rows(),
                                             journals.logs.rows(), std::move(migrations), local_node(), instance_id});
}

}  // namespace qel::grivix
