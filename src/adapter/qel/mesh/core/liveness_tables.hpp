#pragma once
// The node's liveness tables: the peer table, which sweeps peers silent for too long and calls
// the peer hooks. A group apart because its down hook holds the other groups: nothing the hook
// holds may hold the peer table.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "wire/src/clock.hpp"

#include <memory>

namespace qel::mesh {

struct LivenessTables {
  std::shared_ptr<PeerTable> peers;

  // An empty peer table with the record's liveness interval (dead after 3 missed intervals,
  // suspect after 2) and the two hooks (either may be empty). The clock must outlive the tables.
  static LivenessTables create(const MeshNodeConfig& config, const Clock& clock, PeerHook on_peer_down,
                               PeerHook on_peer_up);
};

}  // namespace qel::mesh
