/*
 * Builds a node's route tables with every table empty and the route state keyed by the node id.
 */
#include "src/adapter/qel/mesh/routing/route_tables.hpp"

namespace qel::mesh {

RouteTables RouteTables::create(uint64_t node_id, const Clock& clock) {
  // The limits are written out here rather than taken from RouteConfig's defaults, and the
  // capability status starts empty instead of null.
  return RouteTables{
      .state = std::make_shared<RouteState>(
          NodeKey::from_node_id(node_id), clock,
          RouteConfig{.route_limit = 40'000, .link_limit = 40'000, .seen_capacity = 65'536, .record_ttl = 3},
          std::make_shared<behavior::CapabilityStatus>()),
      .route_hop = std::make_shared<RouteHopState>(),
      .broadcast_schedule = std::make_shared<BroadcastSchedule>(),
      .completions = std::make_shared<CompletionSignalCell>(),
  };
}

}  // namespace qel::mesh
