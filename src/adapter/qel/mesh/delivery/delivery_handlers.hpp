#pragma once
// The delivery branches' handlers: what the inbound dispatcher hands event data, migration,
// replication, the first and second pluggable ids and blob fetch requests to.
//
//   0x0000 event data       → `deliver_event_data`
//   0x0500 migration        → `deliver_migration`, answers through the node's one migration outlet;
//                             the events of the two migration streams go there too (their sinks
//                             are installed with the handlers, migration_stream.hpp)
//   0x0E00 replication      → `deliver_replication`
//   0x0F00 first pluggable  → `deliver_pluggable`
//   0x1000 second pluggable → `deliver_fold_records`
//   0x1100 blob fetch       → `serve_blob_fetch_requests` (holders run as tasks of the runtime the
//                             receive task runs on)
//
// The node installs them once at build, before it starts.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"

#include <array>
#include <memory>

#include <memory>

namespace qel::mesh {

// The six delivery handlers over `refs`, for the node to install; migration answers leave through
// `outlet`.
std::array<BranchHandler, 6> delivery_handlers(DeliveryRefs refs, std::shared_ptr<MigrationOutlet> outlet);

}  // namespace qel::mesh
