#pragma once
// The delivery branches' handlers: what the inbound dispatcher hands event data, migration,
// replication, the first and second pluggable ids and blob fetch requests to.
//
//   0x0000 event data       → `deliver_event_data`
//   0x0500 migration        → `deliver_migration`, answers through the node's one migration outlet
//   0x0E00 replication      → `deliver_replication`
//   0x0F00 first pluggable  → `deliver_pluggable`
//   0x1000 second pluggable → `deliver_fold_records`
//   0x1100 blob fetch       → `serve_blob_fetch_requests` (holders run as tasks of the runtime the
//                             receive task runs on)
//
// Installed once at node build, before the node starts; the other branches are left as they are.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"

#include <memory>

namespace qel::mesh {

// Puts the six delivery handlers into `slot`; migration answers leave through `outlet`.
void install_delivery_handlers(ReceiveHandlerSlot& slot, std::shared_ptr<MigrationOutlet> outlet);

}  // namespace qel::mesh
