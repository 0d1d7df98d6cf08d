/*
 * Creates a node's shared routing tables: route state under the node id's key, with 40,000 routes,
 * 40,000 links and record TTL 3, plus an empty broadcast schedule.
 */
#include "src/adapter/qel/mesh/route_tables.hpp"

namespace qel::mesh {

RouteTables RouteTables::create(uint64_t node_id, const Clock& clock) {
  return RouteTables{
      .state = std::make_shared<RouteState>(NodeKey::from_node_id(node_id), clock,
                                            RouteConfig{.route_limit = 40'000, .link_limit = 40'000, .record_ttl = 3}),
      .broadcast_schedule = std::make_shared<BroadcastSchedule>(),
  };
}

}  // namespace qel::mesh
