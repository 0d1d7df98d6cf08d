#pragma once
// What a node does when a peer it had declared dead is heard again (the peer table's peer-up
// hook, beside the address, broadcast and generation steps of routing/peer_hooks.hpp): the peer's
// entries left the node when it was declared dead, and the peer may have removed this node's as
// well, so
//   - the peer's stored signed announcement is taken in again (as a direct copy: checked, bound
//     and indexed, neither stored again nor passed on), unless it is held already or past its
//     lifetime;
//   - the peer is sent the node's own announcement, 250 ms later, as a new peer is; the peer takes
//     it when it had forgotten this node, and drops it as a duplicate otherwise.
// Both ends thus hold each other's capability entry and key binding again within a heartbeat
// interval or two of the first heartbeat heard. The work runs on a task of its own, spawned on
// the calling thread's runtime (the receive path's).

#include "src/adapter/qel/mesh/core/peer_table.hpp"

namespace qel::mesh {

struct NodeTables;

// Holds the tables it reads weakly: the hook lives in the peer table, which the tables hold.
PeerHook make_revival_hook(const std::shared_ptr<NodeTables>& tables);

}  // namespace qel::mesh
