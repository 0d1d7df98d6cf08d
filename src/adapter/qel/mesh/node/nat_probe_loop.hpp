#pragma once
// The node's NAT probe loop and the contexts its observed-address and traversal branches run on.
//
// `nat_probe_loop` ticks every `nat_probe_interval` (zero counts as 1 s; the largest duration
// means never: the loop only waits for shutdown), the first tick at once. On each tick it runs a
// classification cycle (`classify_nat`) unless the node has a static reflexive address, so a NAT
// whose mapping changed is measured again within one interval, and then, cycle or not, announces
// the node (`MeshNode::announce_capabilities`) for twice the larger of the interval and
// `announce_ttl_base` (at least 1 s), so that a new class or address reaches the peers. Holds the
// node weakly, strongly only during a tick; ends on shutdown or when the node is gone.

#include "src/adapter/qel/mesh/traversal/observed_address.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace qel::mesh {

class MeshNode;
struct NodeTables;

NatContext nat_context(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport);
NatContext nat_context(const MeshNode& node);
TraversalContext traversal_context(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport);
TraversalContext traversal_context(const MeshNode& node);

// Whether a tick of the loop runs a classification cycle: always, but with a static address.
bool nat_cycle_due(const NodeTables& tables);

asio::awaitable<void> nat_probe_loop(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown,
                                     wire::Duration interval, wire::Duration announce_ttl_base);

}  // namespace qel::mesh
