/*
 * Builds a node's tables in one checked step. `create` validates the option record and the export
 * rules, then the constructor initialises every group in declaration order. Later groups read
 * earlier ones: the addresses read the session table, and liveness reads the address, route and
 * capability groups and `revival`. The constructor body then does the cross-group wiring that
 * needs several finished groups. `keep_session_entries` ties the capability index to the session
 * and seen tables through weak references. `org_routing_context` packages the organisation routing
 * group for its loop.
 */
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include "src/adapter/qel/mesh/node/peer_tag_readers.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"

#include <optional>
#include <utility>

namespace qel::mesh {

namespace {

// Runs `first`, then `second`.
PeerHook both(PeerHook first, PeerHook second) {
  // `first` always runs before `second`. That ordering is how the peer-up hook's own steps precede
  // whatever hook is installed into `revival`.
  return [first = std::move(first), second = std::move(second)](const PeerEvent& e) {
    first(e);
    second(e);
  };
}

// The record passed `check_config`, which refuses the same values.
std::shared_ptr<subnet::AdmissionRateLimiter> make_rate_limiter(const MeshNodeConfig& config) {
  auto made = make_admission_rate_limiter(config.admission_rate_capacity, config.admission_rate_burst,
                                          config.admission_rate_refill);
  // A refusal here can only mean `check_config` and the limiter disagree, so it is treated as a
  // program bug rather than a configuration error.
  if (!made) bug("admission rate limiter refused a checked record: {}", made.error().text());
  return std::move(*made);
}

}  // namespace

Result<std::shared_ptr<NodeTables>, ConfigError> NodeTables::create(MeshNodeConfig config, uint64_t node_id,
                                                                    const Clock& clock, PeerHook on_peer_down,
                                                                    RouteRecordBroadcast broadcast) {
  using R = Result<std::shared_ptr<NodeTables>, ConfigError>;
  // The first failed check returns at once, so no table is built for an invalid record.
  if (auto checked = check_config(config); !checked) return R(Err{checked.error()});
  auto rules = build_export_rule_map(config.subnet_export_rules);
  // An export-rule failure is wrapped as kind `ExportRule` with the subnet error attached.
  if (!rules) return R(Err{ConfigError{.kind = ConfigError::Kind::ExportRule, .subnet = rules.error()}});
  return R(std::make_shared<NodeTables>(Private{}, std::move(config), node_id, clock, std::move(*rules),
                                        std::move(on_peer_down), std::move(broadcast)));
}

// Members initialise in declaration order, so every later initialiser uses the member `config`,
// never the moved-from `config_in`. `derived` must come right after `config`, and `sessions` must
// come before `addresses`. Reordering the member declarations would make these initialisers read
// members that are not yet constructed.
NodeTables::NodeTables(Private, MeshNodeConfig config_in, uint64_t node_id_in, const Clock& clock_in,
                       subnet::ExportRuleMap export_rules_in, PeerHook on_peer_down, RouteRecordBroadcast broadcast)
    : config(std::move(config_in)),
      derived(derive(config)),
      node_id(node_id_in),
      clock(&clock_in),
      sessions(SessionTables::create(SessionLimits{config.max_sessions, config.max_unvouched_sessions_per_addr})),
      addresses(AddressTables::create(node_id, clock_in, derived.address_book_ttl_ns, config.advertised_addr,
                                      sessions.table)),
      routes(RouteTables::create(node_id, clock_in)),
      identity(identity::IdentityTables::create()),
      channels(channel::ChannelTables::create()),
      subnets(subnet::SubnetTables::create(config.subnet_assignment_rules, config.subnet_authorities,
                                           std::move(export_rules_in), make_rate_limiter(config))),
      capabilities(behavior::CapabilityTables::create(clock_in, config.capability_index_max_entries)),
      sensing(sensing_tables_for(config, node_id, capabilities.local.version)),
      revival(std::make_shared<PeerHookCell>()),
      liveness(LivenessTables::create(config, clock_in, std::move(on_peer_down),
                                      both(make_peer_up_hook(PeerUpHookState{
                                          .status_restart_interval = config.status_restart_interval,
                                          .broadcast = std::move(broadcast),
                                          .sensing_enabled = config.sensing_enabled,
                                          .addresses = addresses,
                                          .routes = routes,
                                          .capabilities = capabilities,
                                      }),
                                           PeerHookCell::forwarder(revival)))),
      authority(AuthorityTables::create(config.replay_config())),
      org_routing(OrgRoutingTables::create(authority, clock_in)),
      loops(LoopTables::create()),
      receive(ReceiveTables::create()),
      delivery(DeliveryTables::create(DeliveryLimits::of(config))),
      streams(StreamTables::create()),
      connect(ConnectTables::create(clock_in)),
      nat(NatTables::create(config.static_reflex_addr)),
      traversal(TraversalTables::create()),
      sends(SendTables::create()),
      requests(RequestTables::create()),
      upkeep(UpkeepTables::create(clock_in)),
      announcements(AnnounceReceiveTables::create()) {
  // The incarnation check reads `liveness.peers`. It is set here because the address tables are
  // built before liveness exists.
  addresses.resolver->set_incarnation_check(make_incarnation_matches(liveness.peers));
  install_peer_tag_readers(capabilities, delivery);
  // This uses `announcements.seen`, the last member, so the call can only be made in the body.
  keep_session_entries(*capabilities.index, node_id, sessions.table, announcements.seen);
  note_nodes_leaving_bound(*capabilities.index, identity.bindings, upkeep.binding_checks);
}

void keep_session_entries(behavior::CapabilityIndex& index, uint64_t self, const std::shared_ptr<SessionTable>& sessions,
                          const std::shared_ptr<SeenAnnouncements>& seen) {
  // The session table is held weakly so the index does not keep it alive. Once the table is gone,
  // only `self` is kept.
  index.set_kept([self, weak = std::weak_ptr<const SessionTable>(sessions)](uint64_t node) {
    if (node == self) return true;
    const std::shared_ptr<const SessionTable> table = weak.lock();
    // The callback is empty; only whether `with_read` finds an entry for `node` decides the
    // answer.
    return table && table->with_read(node, [](const SessionTableEntry&) {});
  });
  index.set_pushed_out_hook([weak = std::weak_ptr<SeenAnnouncements>(seen)](const behavior::CapabilityEntryKey& key,
                                                                           uint64_t version) {
    // A scope other than 0 never came from an announcement, so `seen` has nothing to forget for
    // it.
    if (key.scope != 0) return;  // announcements make scope 0 only
    const std::shared_ptr<SeenAnnouncements> table = weak.lock();
    if (!table) return;
    // Un-indexing makes a later copy of the same announcement version count as new, so it is taken
    // in again.
    table->unindex(key.node_id, version);
    // An announcement of version 0 is indexed as version 1: its seen entries went with it too.
    if (version == behavior::CapabilityEntry::announcement_version(0)) table->unindex(key.node_id, 0);
  });
}

OrgRoutingContext org_routing_context(const NodeTables& tables) {
  const OrgRoutingTables& org = tables.org_routing;
  // Each call makes a fresh `RecordIndexConsumer` over the shared record index. All the other
  // fields are shared handles copied from the tables.
  return OrgRoutingContext{
      .index = std::make_shared<RecordIndexConsumer>(org.record_index),
      .wake = org.record_index->wake(),
      .rows = org.rows,
      .routing_active = org.active,
      .stats = org.stats,
      .state = org.state,
      .shutdown_flag = tables.loops.shutdown.flag(),
      .shutdown = tables.loops.shutdown.notifier(),
  };
}

}  // namespace qel::mesh
