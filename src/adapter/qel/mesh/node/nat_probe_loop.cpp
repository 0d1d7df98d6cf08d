/*
 * Builds the context views the NAT classifier and traversal code take from a node's tables and
 * transport, and runs the probe loop that reclassifies the NAT when due and re-announces the node
 * on each tick.
 */
#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"

#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

namespace qel::mesh {

NatContext nat_context(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport) {
  return NatContext{tables.node_id, tables.sessions, tables.addresses, tables.nat, tables.connect.reconnect,
                    std::move(transport)};
}

NatContext nat_context(const MeshNode& node) { return nat_context(*node.tables(), node.transport()); }

TraversalContext traversal_context(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport) {
  return TraversalContext{
      .node_id = tables.node_id,
      .clock = tables.clock,
      .sessions = tables.sessions,
      .addresses = tables.addresses,
      .traversal = tables.traversal,
      .punch_waiters = tables.receive.punch_waiters,
      .announcements = tables.connect.announcements,
      .transport = std::move(transport),
  };
}

TraversalContext traversal_context(const MeshNode& node) { return traversal_context(*node.tables(), node.transport()); }

bool nat_cycle_due(const NodeTables& tables) { return !tables.nat.has_static_addr(); }

asio::awaitable<void> nat_probe_loop(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown,
                                     wire::Duration interval, wire::Duration announce_ttl_base) {
  // The largest duration means never probe: the loop only waits for shutdown, then returns without
  // ticking or announcing.
  if (interval.is_max()) {
    auto stop = shutdown.notified();
    if (!shutdown.is_set()) co_await std::move(stop);
    co_return;
  }
  // Computed once before the loop: for example, a 30 s interval with a 60 s base gives 120 s per
  // announcement.
  const wire::Duration announce_for = announcement_duration(interval, announce_ttl_base);
  runtime::Interval ticks(period_or_one_second(interval).to_nanos());
  for (;;) {
    {
      auto stop = shutdown.notified();
      if (shutdown.is_set()) co_return;
      auto woke = co_await runtime::select(std::move(stop), ticks.tick());
      // Index 0 means the shutdown waiter won the race against the tick.
      if (woke.index() == 0) co_return;
    }
    if (shutdown.is_set()) co_return;
    // The strong reference lasts only for this iteration, so the loop never keeps a released node
    // alive between ticks.
    std::shared_ptr<MeshNode> held = node.lock();
    if (!held) co_return;
    if (nat_cycle_due(*held->tables())) co_await classify_nat(nat_context(*held));
    // Runs on every tick, whether or not a cycle ran; a failed announce is ignored and the next
    // tick tries again.
    auto announced = held->announce_capabilities(announce_for);
    (void)co_await std::move(announced);
  }
}

}  // namespace qel::mesh
