#pragma once
// The node's liveness tables: the peer table, which sweeps peers silent for too long and calls
// the peer hooks, and the node's own: whether its receive loop has read its socket through
// (socket_drain.hpp). A group apart because the peer table's down hook holds the other groups:
// nothing the hook holds may hold the peer table.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "wire/src/clock.hpp"

#include <memory>

namespace qel::mesh {

class SocketDrain;

struct LivenessTables {
  std::shared_ptr<PeerTable> peers;
  std::shared_ptr<SocketDrain> socket;

  // An empty peer table with the record's liveness interval (dead after 3 missed intervals,
  // suspect after 2) and the two hooks (either may be empty), and a socket never yet found empty.
  // The clock must outlive the tables.
  static LivenessTables create(const MeshNodeConfig& config, const Clock& clock, PeerHook on_peer_down,
                               PeerHook on_peer_up);
};

}  // namespace qel::mesh
