/*
 * Expires a node's seen set, organisation store and aged entries. `node_sweep_pass` touches only
 * the targets that are present, and `periodic_node_sweep` calls it on each interval tick until
 * shutdown is signalled.
 */
#include "src/adapter/qel/mesh/core/node_sweep.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

namespace qel::mesh {

void node_sweep_pass(const NodeSweepTargets& targets, MonoTime now, WallTime wall) {
  if (targets.seen) targets.seen->remove_expired(now);
  if (targets.org_store) targets.org_store->expire(identity::unix_seconds(wall));
  if (targets.aged) targets.aged->remove_aged(wall);
}

asio::awaitable<void> periodic_node_sweep(NodeSweepTargets targets, wire::Duration period,
                                          runtime::ShutdownSignal shutdown) {
  // A maximal period means never sweep, so the coroutine only waits for shutdown.
  if (period.is_max()) {
    auto stop = shutdown.notified();
    if (!shutdown.is_set()) co_await std::move(stop);
    co_return;
  }
  runtime::Runtime& rt = runtime::Runtime::current();
  // A zero period is replaced with one second.
  runtime::Interval interval(rt.timers(), period.is_zero() ? Nanos(std::chrono::seconds(1)) : period.to_nanos());
  for (;;) {
    // The notification is taken before the is_set check, so a shutdown set between the two is not
    // missed.
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), interval.tick());
    // Index 0 is the shutdown branch of the select.
    if (woke.index() == 0) co_return;
    node_sweep_pass(targets, rt.clock().now(), rt.clock().wall());
  }
}

}  // namespace qel::mesh
