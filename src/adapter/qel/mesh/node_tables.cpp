/*
 * Builds a node's `NodeTables`. `create` checks the option record and turns its export rules into
 * a rule map, each failure becoming a `ConfigError`, and only then runs the constructor. The
 * constructor makes every member empty and links members through shared pointers. Its initializers
 * run in the header's declaration order, so each member reads only members declared before it: the
 * resolver reads the address book, peer map and session table; the keyed store reads the
 * installed-store slot; the peer table reads the resolver, schedule and capability tables.
 * `org_routing_context` later hands the routing loop its share of these members.
 */
#include "src/adapter/qel/mesh/node_tables.hpp"

#include <utility>

namespace qel::mesh {

namespace {

// The book's candidate lifetime comes from the derived values, not straight from the record.
std::shared_ptr<AddressBook> make_address_book(uint64_t node_id, const Clock& clock, const DerivedConfig& derived) {
  auto book = std::make_shared<AddressBook>(node_id, clock);
  book->set_ttl_ns(derived.address_book_ttl_ns);
  return book;
}

// Makes the bounded inbound channel of 4096 datagrams and parks its receiving end in the slot for
// node start to take. Only the sending end stays in the tables.
runtime::mpsc::Sender<InboundDatagram> open_inbound_channel(InboundReceiverSlot& slot) {
  auto [tx, rx] = runtime::mpsc::channel<InboundDatagram>(kInboundDatagramCapacity);
  // The slot's mutex is not taken, since the slot is still being built inside the constructor.
  slot.receiver.emplace(std::move(rx));
  return std::move(tx);
}

// The record passed `check_config`, which refuses the same values.
std::shared_ptr<subnet::AdmissionRateLimiter> make_rate_limiter(const MeshNodeConfig& config) {
  auto made = make_admission_rate_limiter(config.admission_rate_capacity, config.admission_rate_burst,
                                          config.admission_rate_refill);
  if (!made) bug("admission rate limiter refused a checked record: {}", made.error().text());
  return std::move(*made);
}

std::optional<sensing::SensingDeliveryState> sensing_delivery(const MeshNodeConfig& config, uint64_t node_id,
                                                              const DerivedConfig& derived) {
  // There is no delivery state when sensing is off or no delivery limit is set. Otherwise the
  // limit comes from the record and the interval from the derived values.
  if (!config.sensing_enabled || !config.sensing_delivery_limit) return std::nullopt;
  return sensing::SensingDeliveryState{
      .node_id = node_id, .limit = *config.sensing_delivery_limit, .interval = derived.sensing_delivery_interval};
}

std::shared_ptr<RecordIndex> make_record_index(std::shared_ptr<KeyedStore> store) {
  // Each record index gets its own wake event and statistics, and `org_routing_context` reads the
  // wake event back through `wake()`.
  return std::make_shared<RecordIndex>(std::move(store), std::make_shared<WakeEvent>(),
                                       std::make_shared<RecordIndexStats>());
}

PeerTableSettings peer_settings(const MeshNodeConfig& config) {
  // Only the liveness interval comes from the record; the other three settings are fixed here.
  return PeerTableSettings{.liveness_interval = config.liveness_interval.to_nanos(),
                           .second_duration = std::chrono::seconds(60),
                           .dead_after = 3,
                           .suspect_after = 2};
}

}  // namespace

Result<std::shared_ptr<NodeTables>, ConfigError> NodeTables::create(MeshNodeConfig config, uint64_t node_id,
                                                                    const Clock& clock, PeerHook on_peer_down,
                                                                    RouteRecordBroadcast broadcast) {
  using R = Result<std::shared_ptr<NodeTables>, ConfigError>;
  // The record is checked before the export rules are built, so a record that breaks both reports
  // its `check_config` error.
  if (auto checked = check_config(config); !checked) return R(Err{checked.error()});
  auto rules = build_export_rule_map(config.subnet_export_rules);
  // An export-rule failure is wrapped with kind `ExportRule` and carries the subnet error.
  if (!rules) return R(Err{ConfigError{.kind = ConfigError::Kind::ExportRule, .subnet = rules.error()}});
  return R(std::make_shared<NodeTables>(Private{}, std::move(config), node_id, clock, std::move(*rules),
                                        std::move(on_peer_down), std::move(broadcast)));
}

// The initializers read the moved-in record through the `config` member, never the moved-from
// `config_in`. This covers `derived`, `admission_replay`, `subnets`, `sensing`, `peers` and
// `advertised_addr`. Every member they read must be declared earlier in the header.
NodeTables::NodeTables(Private, MeshNodeConfig config_in, uint64_t node_id_in, const Clock& clock_in,
                       subnet::ExportRuleMap export_rules_in, PeerHook on_peer_down, RouteRecordBroadcast broadcast)
    : config(std::move(config_in)),
      derived(derive(config)),
      node_id(node_id_in),
      clock(&clock_in),
      sessions(std::make_shared<SessionTable>()),
      address_index(std::make_shared<AddressIndex>()),
      address_book(make_address_book(node_id, clock_in, derived)),
      peer_addrs(std::make_shared<PeerAddrMap>()),
      resolver(std::make_shared<PeerAddressResolver>(address_book, peer_addrs, make_peer_info(sessions))),
      broadcast_schedule(std::make_shared<BroadcastSchedule>()),
      capability_rows_notifier(std::make_shared<runtime::Notify>()),
      revocation_epoch(std::make_shared<RevocationEpoch>()),
      org_routing_state(std::make_shared<OrgRoutingStateCell>()),
      org_routing_active(std::make_shared<std::atomic<bool>>(false)),
      org_routing_stats(std::make_shared<RoutingStats>()),
      registration_notifier(std::make_shared<runtime::Notify>()),
      admission_replay(config.replay_config().validate()),
      install_lock(std::make_shared<std::mutex>()),
      authority_changes(std::make_shared<CounterCell>(0)),
      owner_cert_emission(std::make_shared<CounterCell>(0)),
      emissions(std::make_shared<CounterCell>(0)),
      entity_index(std::make_shared<EntityIndex>()),
      org_capability_rows(std::make_shared<OrgCapabilityRows>()),
      grants(std::make_shared<GrantMap>()),
      grant_registrations(std::make_shared<GrantRegistrationTable>()),
      keyed_store(std::make_shared<KeyedStore>(KeyedStoreParts{.entity_index = entity_index,
                                                               .rows = org_capability_rows,
                                                               .revocation = installed_store,
                                                               .grants = grants,
                                                               .epoch = revocation_epoch},
                                               clock_in)),
      record_index(make_record_index(keyed_store)),
      route_state(std::make_shared<RouteState>(NodeKey::from_node_id(node_id), clock_in,
                                               RouteConfig{.route_limit = 40'000, .link_limit = 40'000, .record_ttl = 3})),
      session_stripes(std::make_shared<SessionStripes>()),
      identity(identity::IdentityTables::create()),
      channels(channel::ChannelTables::create()),
      subnets(subnet::SubnetTables::create(config.subnet_assignment_rules, config.subnet_authorities,
                                           std::move(export_rules_in), make_rate_limiter(config))),
      capabilities(behavior::CapabilityTables::create()),
      sensing(sensing::SensingTables::create(config.sensing_peer_limit, sensing_delivery(config, node_id, derived))),
      peers(std::make_shared<PeerTable>(peer_settings(config), clock_in, std::move(on_peer_down),
                                        make_peer_up_hook(PeerUpHookState{
                                            .resolver = resolver,
                                            .schedule = broadcast_schedule,
                                            .status_restart_interval = config.status_restart_interval,
                                            .broadcast = std::move(broadcast),
                                            .sensing_enabled = config.sensing_enabled,
                                            .capability_generation = capabilities.generation,
                                        }))),
      inbound_receiver(std::make_shared<InboundReceiverSlot>()),
      inbound_sender(open_inbound_channel(*inbound_receiver)),
      advertised_addr(std::make_shared<std::atomic<std::shared_ptr<const wire::SocketAddr>>>(
          config.advertised_addr ? std::make_shared<const wire::SocketAddr>(*config.advertised_addr) : nullptr)),
      sweep_table(std::make_shared<SweepTable>()),
      session_ids(std::make_shared<U64Map>()),
      departure_sequences(std::make_shared<DepartureTable>()),
      per_peer(std::make_shared<PerPeerTable>()),
      tracked_tasks(std::make_shared<TrackedTasks>()),
      self_reference(std::make_shared<SelfReferenceCell<MeshNode>>()) {
  // Installed in the body because the check reads `peers`, which is declared, and so built, after
  // `resolver`. Until this line the resolver has no incarnation check.
  resolver->set_incarnation_check(make_incarnation_matches(peers));
}

OrgRoutingContext org_routing_context(const NodeTables& tables) {
  // Copies the tables' shared pointers so the loop shares those members, and wraps the record
  // index in a new `RecordIndexConsumer` on each call.
  return OrgRoutingContext{
      .index = std::make_shared<RecordIndexConsumer>(tables.record_index),
      .wake = tables.record_index->wake(),
      .rows = tables.org_capability_rows,
      .routing_active = tables.org_routing_active,
      .stats = tables.org_routing_stats,
      .state = tables.org_routing_state,
      .shutdown_flag = tables.shutdown.flag(),
      .shutdown = tables.shutdown.notifier(),
  };
}

}  // namespace qel::mesh
