#pragma once
// Table groups built empty from an option record as a node builds them, for tests of one area
// that hold the groups and handles the area takes and no node.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh::test {

// The address group over `sessions` (its resolver reads their table).
inline AddressTables address_tables(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                    const SessionTables& sessions) {
  return AddressTables::create(node_id, clock, derive(config).address_book_ttl_ns, config.advertised_addr,
                               sessions.table);
}

// The receive path's context over the given groups, with the route, liveness (no hooks) and
// stream groups it also reads built empty; the handlers are those installed in `receive` now.
inline ReceiveContext receive_context(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                      const SessionTables& sessions, const AddressTables& addresses,
                                      const ReceiveTables& receive, std::shared_ptr<adapter::Transport> transport) {
  return ReceiveContext::of(node_id, clock, sessions, addresses, RouteTables::create(node_id, clock),
                            LivenessTables::create(config, clock, {}, {}), receive, StreamTables::create(),
                            ReceiveSettings::of(config), std::move(transport));
}

// The subnet group over the record's assignment rules and authorities and its rate limiter, with no
// export rules.
inline subnet::SubnetTables subnet_tables(const MeshNodeConfig& config) {
  auto limiter = make_admission_rate_limiter(config.admission_rate_capacity, config.admission_rate_burst,
                                             config.admission_rate_refill);
  return subnet::SubnetTables::create(config.subnet_assignment_rules, config.subnet_authorities, {},
                                      std::move(limiter).value());
}

// The organisation routing group over an authority group of its own.
inline OrgRoutingTables org_routing_tables(const MeshNodeConfig& config, const Clock& clock) {
  return OrgRoutingTables::create(AuthorityTables::create(config.replay_config()), clock);
}

// What a session install writes, every group built empty; `instance` names the node in the
// registry the install is given.
inline InstallTables install_tables(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                    uint64_t instance) {
  auto sessions = SessionTables::create();
  auto addresses = address_tables(config, node_id, clock, sessions);
  return InstallTables{
      .sessions = std::move(sessions),
      .addresses = std::move(addresses),
      .org_routing = org_routing_tables(config, clock),
      .identity = identity::IdentityTables::create(),
      .adjacency = UpkeepTables::create(clock).adjacency,
      .clock = &clock,
      .instance = instance,
      .settings = InstallSettings::of(config, derive(config)),
  };
}

// What dead-peer teardown reads and writes, every group built empty (the peer table with the
// down hook given and no up hook); the watch event goes to `instance`'s entry in `registry`.
inline TeardownContext teardown_context(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                        uint64_t instance, NodeRegistry* registry, PeerHook on_peer_down = {}) {
  auto sessions = SessionTables::create();
  auto addresses = address_tables(config, node_id, clock, sessions);
  return TeardownContext{
      .clock = &clock,
      .registry = registry,
      .instance = instance,
      .sessions = std::move(sessions),
      .addresses = std::move(addresses),
      .routes = RouteTables::create(node_id, clock),
      .liveness = LivenessTables::create(config, clock, std::move(on_peer_down), {}),
      .upkeep = UpkeepTables::create(clock),
      .identity = identity::IdentityTables::create(),
      .subnets = subnet_tables(config),
      .channels = channel::ChannelTables::create(),
      .org_routing = org_routing_tables(config, clock),
      .ack_ranges = StreamTables::create().ack_ranges,
      .stream_restart = StreamTables::create().stream_restart,
      .reconnect = std::make_shared<ReconnectTable>(clock),
      .capabilities = behavior::CapabilityTables::create(clock).index,
  };
}

}  // namespace qel::mesh::test
