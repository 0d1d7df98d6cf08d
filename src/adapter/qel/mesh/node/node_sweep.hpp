#pragma once
// The node's periodic sweep: on every tick of its period (the first at once), in this order, the
// seen announcements 600 s old or more leave, the organisation capability rows whose expiry has
// come leave (the store's first generation published when it moved), the aged-entry table's
// entries older than its maximum age leave (counted by the table), the stored signed
// announcements whose lifetime has passed leave, and the rate windows whose length has passed
// leave.
//
// A zero period counts as one second; the largest duration switches the ticks off, and the task
// only waits for shutdown. The task reads the runtime's clocks and timers, so tests drive it with
// a manual clock; it ends when the shutdown signal is set or fires.

#include "src/adapter/qel/behavior/org_capability_store.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"
#include "src/adapter/qel/mesh/node/seen_announcements.hpp"
#include "src/adapter/qel/mesh/traversal/rate_window.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace qel::mesh {

// What the sweep keeps bounded. A null member is skipped.
struct NodeSweepTargets {
  std::shared_ptr<SeenAnnouncements> seen;
  std::shared_ptr<behavior::OrgCapabilityStore> org_store;
  std::shared_ptr<SweepTable> aged;
  std::shared_ptr<LatestSignedAnnouncements> latest_signed;
  std::vector<std::shared_ptr<RateWindowMap>> rate_windows;  // each of length `rate_window`
  Nanos rate_window{0};
};

// One pass at monotonic `now` and wall-clock `wall`.
void node_sweep_pass(const NodeSweepTargets& targets, MonoTime now, WallTime wall);

asio::awaitable<void> periodic_node_sweep(NodeSweepTargets targets, wire::Duration period,
                                          runtime::ShutdownSignal shutdown);

}  // namespace qel::mesh
