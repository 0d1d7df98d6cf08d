#pragma once
// The node's route tables: the route state (routes by origin, the link table, the seen records,
// and what the node's own records carry, its capability status among it), the route-hop state
// (transit grant, peers' admission records, counters) and the schedule of the node's status
// broadcast, and the cell of the node's completion signals.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/routing/completion_signals.hpp"
#include "src/adapter/qel/mesh/routing/route_hop.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

struct RouteTables {
  std::shared_ptr<RouteState> state;  // own key: the node id
  std::shared_ptr<RouteHopState> route_hop;  // no grant: not in route-hop mode
  std::shared_ptr<BroadcastSchedule> broadcast_schedule;
  // Told when a route record, a dead peer's teardown or a sealed packet has been handled whole.
  std::shared_ptr<CompletionSignalCell> completions;

  // Every table empty; route and link limits 40,000, 65,536 seen records, route record TTL 3, an
  // empty capability status. The clock must outlive the tables.
  static RouteTables create(uint64_t node_id, const Clock& clock);
};

}  // namespace qel::mesh
