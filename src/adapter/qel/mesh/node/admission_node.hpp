#pragma once
// Subnet admission over a node's tables: the requester's session from the session table, and the
// identity binding of an admission through the node's one binding table, with the entity index
// rebuilt and the record index purged as every binding change does.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/mesh/servers/server_tables.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

struct NodeTables;

// The admission context of a node: its tables, its entity id, the epoch cell and the sink.
std::shared_ptr<const subnet::AdmissionContext> admission_context(
    const NodeTables& tables, identity::EntityId self, std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
    std::shared_ptr<subnet::AdmissionMessageSink> sink);
// The same over the groups the servers take.
std::shared_ptr<const subnet::AdmissionContext> admission_context(
    const ServerTables& tables, identity::EntityId self, std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
    std::shared_ptr<subnet::AdmissionMessageSink> sink);

}  // namespace qel::mesh
