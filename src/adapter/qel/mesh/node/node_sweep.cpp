/*
 * Keeps the node's tables bounded: one pass drops expired entries from each table the targets
 * hold, and the periodic coroutine repeats that pass on every tick until shutdown.
 */
#include "src/adapter/qel/mesh/node/node_sweep.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/periodic_task.hpp"

namespace qel::mesh {

// Each pointer is tested and skipped when null. The seen table and the rate windows are given the
// monotonic `now`, the organisation store gets wall time as unix seconds, and the aged and signed
// tables get the wall time.
void node_sweep_pass(const NodeSweepTargets& targets, MonoTime now, WallTime wall) {
  if (targets.seen) targets.seen->remove_expired(now);
  if (targets.org_store) targets.org_store->expire(identity::unix_seconds(wall));
  if (targets.aged) targets.aged->remove_aged(wall);
  if (targets.latest_signed) targets.latest_signed->remove_expired(wall);
  for (const auto& windows : targets.rate_windows) {
    if (windows) sweep_rate_windows(*windows, targets.rate_window, now);
  }
}

asio::awaitable<void> periodic_node_sweep(NodeSweepTargets targets, wire::Duration period,
                                          runtime::ShutdownSignal shutdown) {
  // Capturing `targets` by reference holds because `run_periodic` is awaited here, so the
  // coroutine frame that owns `targets` outlives every tick.
  co_await runtime::run_periodic(period, std::move(shutdown), [&targets] {
    // The clock is read afresh on each tick from the current runtime, so a manual clock in tests
    // drives both `now` and `wall`.
    const Clock& clock = runtime::Runtime::current().clock();
    node_sweep_pass(targets, clock.now(), clock.wall());
  });
}

}  // namespace qel::mesh
