#pragma once
// Every shared table and component a node owns, built empty at once from its option record, node
// id and clock, before anything runs, and grouped by area: one group per area, each declared in
// the folder that owns the area. A group is a value of shared handles, so a context, hook or loop
// holds the groups it uses (a copy shares the tables) and a new table touches only its group and
// its readers. The node holds the `NodeTables` by shared reference; no member is replaced after
// construction except the swappable slots (installed store and authority, advertised address,
// organisation routing state), the set-once cells and the slots that node start and shutdown fill
// and empty.
//
// Construction wires the peer state (and the readers of peer tags over the capability index): the address tables' resolver reads the session table, the
// liveness tables' peer table gets the peer-down hook given by the caller and the peer-up hook
// (over the address, route and capability groups, then whatever hook the node installs into
// `revival` once it can send), and finally the resolver's incarnation check
// reads the peer table. The capability index notes every node whose last entry leaves while it
// holds a key binding, for the teardown to unbind (`note_nodes_leaving_bound`).
//
// Thread-safety: the members are safe to share; each table states its own locking. The clock
// must outlive the tables.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/node/announce_receive_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/connect_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/node/loop_tables.hpp"
#include "src/adapter/qel/mesh/traversal/nat_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_loop.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/routing/peer_hooks.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_tables.hpp"
#include "src/adapter/qel/subnet/export_rule.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

struct NodeTables {
  struct Private {};

  // Checks the record (`check_config`; the first limit it breaks is the error), then builds every
  // table empty. `on_peer_down` becomes the peer table's down hook (may be empty); `broadcast`
  // is what a status broadcast started by the peer-up hook sends (may be empty).
  static Result<std::shared_ptr<NodeTables>, ConfigError> create(MeshNodeConfig config, uint64_t node_id,
                                                                 const Clock& clock, PeerHook on_peer_down = {},
                                                                 RouteRecordBroadcast broadcast = {});

  NodeTables(Private, MeshNodeConfig config, uint64_t node_id, const Clock& clock,
             subnet::ExportRuleMap export_rules, PeerHook on_peer_down, RouteRecordBroadcast broadcast);
  NodeTables(const NodeTables&) = delete;
  NodeTables& operator=(const NodeTables&) = delete;

  // ---- record, identity and derived values ----
  const MeshNodeConfig config;
  const DerivedConfig derived;
  const uint64_t node_id;
  const Clock* const clock;

  // ---- the tables, one group per area ----
  const SessionTables sessions;
  const AddressTables addresses;  // candidate TTL 3 x liveness_interval
  const RouteTables routes;
  const identity::IdentityTables identity;
  const channel::ChannelTables channels;
  const subnet::SubnetTables subnets;
  const behavior::CapabilityTables capabilities;
  const sensing::SensingTables sensing;  // peer limit: sensing_peer_limit
  const std::shared_ptr<PeerHookCell> revival;  // run by the peer-up hook after its own steps
  const LivenessTables liveness;         // its hooks hold the groups above
  const AuthorityTables authority;
  const OrgRoutingTables org_routing;
  const LoopTables loops;
  const ReceiveTables receive;
  const DeliveryTables delivery;
  const StreamTables streams;
  const ConnectTables connect;
  const NatTables nat;
  const TraversalTables traversal;
  const SendTables sends;
  const RequestTables requests;
  const UpkeepTables upkeep;
  const AnnounceReceiveTables announcements;
};

// Has `index` keep the entries of `self` and of every node `sessions` holds a session with (and
// give a share of its room of their own only to peers that hold a session), and has an
// announcement entry it pushes out count as not indexed in `seen`, so that a later copy of
// it is taken again. Called when the tables are made. The index then reads `sessions` under its
// own lock: nothing may call into the index while it holds a lock of the session table (inside
// its callbacks).
void keep_session_entries(behavior::CapabilityIndex& index, uint64_t self, const std::shared_ptr<SessionTable>& sessions,
                          const std::shared_ptr<SeenAnnouncements>& seen);

// What the organisation routing loop runs on: the node's record index, capability rows, routing
// state, claim and statistics, and its shutdown flag and notifier.
OrgRoutingContext org_routing_context(const NodeTables& tables);

}  // namespace qel::mesh
