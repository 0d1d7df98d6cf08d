#pragma once
// What the node builds over its own tables: the contexts, settings and senders its subsystems
// take, each a copy of the groups it uses (the `X::of(const NodeTables&)` factories of the other
// mesh folders are defined beside these, in contexts.cpp), and the installation of the handlers
// that need several groups at once. Nothing here keeps the node alive.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_install.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/sessions/session_install.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "src/adapter/qel/transport.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace qel::mesh {

// The node's real sender: each report is one `send_subprotocol` message (0x0C01 on stream 0x0C01)
// over `transport`, which charges and gives back the credit as above. It holds the session table,
// the address index, the address book and the blocked set, never the peer table or `NodeTables`
// (the peer-down hook, which the peer table holds, reaches it through the cell).
std::shared_ptr<AdjacencyReportSender> session_report_sender(const NodeTables& tables,
                                                             std::shared_ptr<adapter::Transport> transport);

// For the peer event hook: starts the report about a departed peer through the node's sender
// cell, or does nothing while no sender is installed (so no rate slot or sequence is spent on a
// report that goes nowhere) or while the peer's current session has passed no packet of its own
// since its handshake (no link of this node's went). Call it on a runtime thread.
std::function<void(uint64_t departed)> departure_reporter(const NodeTables& tables);

// The hook's state over the node's own tables, `sensing_root` the scope of the node's relay
// subscriptions. Holds the peer table weakly (the table holds the hook), and has the node's seen
// announcements forget a peer whose entries the hook removed.
PeerEventHookState peer_event_hook_state(const NodeTables& tables, AdjacencyReportFn adjacency_report = {},
                                         SensingRequeueFn requeue_continuity = {}, sensing::Key32 sensing_root = {});

// The sensing serving side's context over the node's tables: it signs with `keypair` and sends
// each event from a task of its own through `transport` (`spawn_send_to_node`). Holds the send
// tables, never the node or `NodeTables`.
SensingContext sensing_context(const NodeTables& tables, std::shared_ptr<const identity::EntityKeypair> keypair,
                               std::shared_ptr<adapter::Transport> transport);

// Builds the node's request servers over its tables, `self` its entity id, with replies sent
// through `transport`, and installs them on the 0x0A00, 0x0A01 and 0x0A02 branches. Before start.
void install_request_servers(const NodeTables& tables, identity::EntityId self,
                             std::shared_ptr<adapter::Transport> transport);

// `install_outbound_session` over the node's tables, `instance` naming the node in `registry`.
SessionInstallResult install_outbound_session(const NodeTables& tables, NodeRegistry& registry, uint64_t instance,
                                              uint64_t peer, const SessionRoute& route, const wire::SessionKeys& keys,
                                              const std::optional<std::array<uint8_t, 32>>& session_value,
                                              uint64_t expected_session_id);

// `install_node_authority` over the node's tables.
Status<identity::NodeAuthorityError> install_node_authority(const NodeTables& tables, const AuthorityInstallContext& ctx,
                                                            const std::shared_ptr<const identity::NodeAuthority>& authority);

}  // namespace qel::mesh
