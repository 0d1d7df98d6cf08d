#pragma once
// A migration handler put to work on a node.
//
// `install_migration_handler` puts the handler in the node's migration slot: from then on the
// node's packet path hands it every migration message (subprotocol 0x0500, and the events of the
// migration streams) with the sender's node id and sends what it answers through the node's
// migration outlet (migration_delivery.hpp, migration_outlet.hpp), and the handler sees the node's
// sessions (`set_peer_sessions`) and which peers announce the settle messages (`set_settle_peers`).
// It also spawns the handler's upkeep task, which every `kMigrationStallCheckPeriod` gives up the
// migrations the handler orchestrates that have stalled (no progress for the handler's
// `stall_limit`, 30 s by default, before the cutover) and the outgoing migrations whose
// orchestrator is gone (the MigrationFailed messages go out to their other nodes), drops partial
// snapshots idle for the stall limit, sends again what its migrations wait on an answer to
// (`repeat_unanswered`, as single datagrams), and reclaims idle snapshot reassemblies every `sweep_period`; the task ends when
// the node shuts down, when the handler is released, or when the slot no longer holds it. The
// handler must have been made for this node (its `local_node` is the node's id: a mismatch is a
// bug). `remove_migration_handler` empties the slot: the node then answers snapshot requests with
// MigrationFailed reason 2 again.
//
// `begin_migration` starts orchestrating a migration: the handler gets a new record (phase
// Snapshot), and TakeSnapshot goes to the source. When the source is this node the handler takes
// the snapshot at once and each chunk goes on as a message of its own (the packet path hands at
// most 32 messages per received one back to the node, fewer than a large snapshot's chunks); what
// they make for the target leaves in order through the node's outlet.
// False, with the record kept, when the source cannot be reached (no session, or its address
// blocked), when this node is the source and refuses the snapshot (no such daemon, one already
// moving), or when a message could not go out; the caller may try again or fail the migration.
//
// All three run on a thread of the node's runtime (the sends and the task are spawned there).

#include "src/adapter/qel/grivix/migration_handler.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qel::mesh {
class MeshNode;
}

namespace qel::grivix {

inline constexpr Nanos kMigrationSweepPeriod = std::chrono::seconds(30);
inline constexpr Nanos kMigrationStallCheckPeriod = std::chrono::seconds(1);

void install_migration_handler(mesh::MeshNode& node, std::shared_ptr<MigrationHandler> handler,
                               Nanos sweep_period = kMigrationSweepPeriod);
void remove_migration_handler(mesh::MeshNode& node);

bool begin_migration(mesh::MeshNode& node, MigrationHandler& handler, uint64_t origin, uint64_t source_node,
                     uint64_t target_node);

// The upkeep task's body, while `slot` holds the handler: every `kMigrationStallCheckPeriod` (or
// `period`, when shorter) it gives up stalled migrations and those whose orchestrator is gone (or
// that the node, stopped longer than its silence limit between two ticks, did not hear),
// handing their messages to `send`, and hands what goes again to `again`; every `period` it sweeps
// the handler's idle reassemblies. The first tick, due at once, does none of it. Holds the handler only during a tick.
asio::awaitable<void> migration_upkeep_loop(std::weak_ptr<MigrationHandler> handler,
                                            std::shared_ptr<mesh::MigrationHandlerSlot> slot,
                                            runtime::ShutdownSignal shutdown, Nanos period,
                                            std::function<void(std::vector<lifecycle::OutboundMessage>)> send,
                                            std::function<void(std::vector<lifecycle::OutboundMessage>)> again);

}  // namespace qel::grivix
