#pragma once
// Fresh sensing tables for the targets that keep one node across inputs: empty, as the node's own
// were when its tables were built (the same peer limit and production window), so an input starts
// from the state a new node has without building every other table again.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

namespace qel::fuzzing {

inline sensing::SensingTables fresh_sensing_tables(const mesh::NodeTables& tables) {
  const mesh::MeshNodeConfig& c = tables.config;
  return sensing::SensingTables::create(
      c.sensing_peer_limit, sensing::SensingWindow::from_options(c.sensing_enabled, c.sensing_delivery_limit,
                                                                 tables.node_id, c.sensing_delivery_interval,
                                                                 c.sensing_interval_cap));
}

}  // namespace qel::fuzzing
