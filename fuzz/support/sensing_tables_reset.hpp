#pragma once
// Fresh sensing tables for the targets that keep one node across inputs: empty, as the node's own
// were when its tables were built (the same peer limit and production window), so an input starts
// from the state a new node has without building every other table again.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "tests/support/sensing_receiver.hpp"

namespace qel::fuzzing {

inline sensing::SensingTables fresh_sensing_tables(const test::SensingNodeTables& tables) {
  return mesh::sensing_tables_for(tables.config, tables.node_id, nullptr);
}

}  // namespace qel::fuzzing
