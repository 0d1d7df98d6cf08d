#pragma once
// The dispatcher's 0x0C04 branch: each event of a packet goes through the organisation capability
// receive path over the node's tables; a forwarded copy is sent to every other connected peer not
// in the blocked set, one spawned send each, on stream 0x0C04.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <memory>

namespace qel::mesh {

std::shared_ptr<InboundHandler> org_capability_handler(const NodeTables& tables);

}  // namespace qel::mesh
