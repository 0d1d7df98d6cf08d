#include "src/adapter/qel/mesh/node/mesh_node.hpp"

#include "src/adapter/qel/behavior/capability_index_sweeper.hpp"
#include "src/adapter/qel/behavior/fold/fold_expiry_sweeper.hpp"
#include "src/adapter/qel/behavior/org_capability_expiry.hpp"
#include "src/adapter/qel/mesh/node/node_sweep.hpp"
#include "src/adapter/qel/channel/guard_loop.hpp"
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/adapter/qel/mesh/streams/flush_task.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/mesh/org/authority_install.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_handlers.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/sessions/new_session_announcements.hpp"
#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_delivery_loop.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_hooks.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/local_announce.hpp"
#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/node/org_capability_branch.hpp"
#include "src/adapter/qel/mesh/node/peer_revival.hpp"
#include "src/adapter/qel/mesh/servers/request_servers.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "src/adapter/qel/mesh/upkeep/status_broadcast.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

// What opening and sending on streams use of the node.
StreamSendContext stream_send_context(const NodeTables& t, const std::shared_ptr<adapter::Router>& router,
                                      const std::shared_ptr<adapter::Transport>& transport) {
  return StreamSendContext{
      .sessions = t.sessions.table,
      .blocked = t.addresses.blocked,
      .router = router,
      .transport = transport,
      .credit = t.streams.credit,
      .clock = t.clock,
      .max_streams_per_session = t.config.maintenance_limit,
      .flush = t.streams.flush,
  };
}

// The next instance number; the first node of the process is number 1.
std::atomic<uint64_t> g_next_instance{1};

adapter::AdapterError fatal(std::string message) { return adapter::AdapterError::fatal(std::move(message)); }

// The socket takes its buffer sizes as an int; larger values are capped rather than truncated.
int socket_buffer_bytes(uint64_t bytes) { return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes); }

template <typename Key, typename Entry>
void spawn_fold_sweeper(runtime::Runtime& rt, const fold::FoldStore<Key, Entry>& store,
                        const std::shared_ptr<const void>& life) {
  rt.spawn_detached(
      fold::run_fold_expiry_sweeper(fold::FoldSweeperRefs<Key, Entry>::of(store), fold::kFoldExpiryPeriod, life));
}

// Switches owner-certificate emission on; only an installed authority can be the source.
Status<identity::NodeAuthorityError> emit_owner_cert_switch(NodeTables& tables) {
  using S = Status<identity::NodeAuthorityError>;
  const AuthorityTables& authority = tables.authority;
  if (!authority.installed_authority->load()) return S(Err{identity::NodeAuthorityError::emission_without_authority()});
  authority.owner_cert_emission->store(1, std::memory_order_release);
  uint64_t current = authority.emissions->load(std::memory_order_relaxed);
  while (!authority.emissions->compare_exchange_weak(current, current >= UINT64_MAX - 1 ? UINT64_MAX : current + 1,
                                                  std::memory_order_acq_rel)) {
  }
  return S(Unit{});
}

// ---- the steps of start ----------------------------------------------------------------

// The loops one start spawns: the handles start keeps, in spawn order, and the stand-ins a test put
// in place of some loops.
class LoopSpawn {
 public:
  LoopSpawn(runtime::Runtime& rt, const LoopStandIns& stand_ins) : rt_(rt), stand_ins_(stand_ins) {}

  runtime::Runtime& rt() const noexcept { return rt_; }
  // Spawns `loop` and keeps its handle.
  void track(asio::awaitable<void> loop) { handles_.push_back(rt_.spawn(std::move(loop))); }
  // The stand-in for `which` when there is one, else the loop `make` builds; its handle is kept.
  template <typename Make>
  void track_or_stand_in(NodeLoop which, Make&& make) {
    if (stand_ins_) {
      if (auto body = stand_ins_(which)) return track(std::move(*body));
    }
    track(std::forward<Make>(make)());
  }
  std::vector<runtime::JoinHandle<void>> take() { return std::move(handles_); }

 private:
  runtime::Runtime& rt_;
  const LoopStandIns& stand_ins_;
  std::vector<runtime::JoinHandle<void>> handles_;
};

void spawn_receive_loops(const MeshNode& node, LoopSpawn& loops) {
  const NodeTables& t = *node.tables();
  const runtime::ShutdownSignal& shutdown = t.loops.shutdown;
  // Each with a context of its own; the receive task, which ends with its channel, is not tracked.
  loops.track(udp_receive_loop(std::make_shared<const ReceiveContext>(ReceiveContext::from_node(node)), shutdown));
  if (auto inbound = t.loops.inbound_receiver->take()) {
    loops.rt().spawn_detached(
        receive_task(std::make_shared<const ReceiveContext>(ReceiveContext::from_node(node)), std::move(*inbound), shutdown));
  }
}

void spawn_session_loops(const MeshNode& node, LoopSpawn& loops) {
  const NodeTables& t = *node.tables();
  loops.track(maintenance_task(
      MaintenanceContext::of(t, node.instance(), std::make_shared<TransportMaintenanceSender>(node.transport()),
                             [sensing = node.sensing_side()] { sensing_maintenance_tick(sensing); })));
  loops.track(stream_control_sender(node.stream_control_context()));
  loops.track(flush_task(node.stream_control_context()));
}

bool spawn_router_send(const MeshNode& node, LoopSpawn& loops) {
  const std::shared_ptr<adapter::Router>& router = node.router();
  if (!router->claim_running()) return false;
  // Shutdown sets its flag before it stops the router: a claim made after that stop is undone
  // here, so the send loop ends at its first look, as every loop of a node already shut down.
  if (node.shutting_down()) router->stop();
  loops.track(adapter::router_send_loop(router));
  return true;
}

void spawn_sweeps(const NodeTables& t, LoopSpawn& loops) {
  // The node's periodic sweep (announcements seen, capability rows, aged entries, stored signed
  // announcements, traversal rate windows) and the capability rows' deadline-driven expiry.
  loops.track_or_stand_in(NodeLoop::OrgCapabilityExpiry, [&] {
    return periodic_node_sweep(
        NodeSweepTargets{t.announcements.seen, t.capabilities.org.store, t.loops.sweep_table,
                         t.announcements.latest_signed,
                         {t.traversal.request_windows, t.traversal.introduction_windows}, kTraversalRateWindow},
        t.derived.capability_expiry_period, t.loops.shutdown);
  });
  loops.track_or_stand_in(NodeLoop::OrgCapabilityRefresh, [&] {
    return behavior::org_capability_refresh_task(t.capabilities.org.store, t.loops.shutdown);
  });
}

void start_org_routing(const NodeTables& t, runtime::Runtime& rt) {
  // Once per node, and never once shutdown has begun (shutdown aborts it under the same lock).
  if (t.org_routing.started->exchange(1, std::memory_order_acq_rel) != 0) return;
  t.org_routing.task->with([&](std::optional<runtime::JoinHandle<void>>& task) {
    if (!t.loops.shutdown.is_set()) task = rt.spawn(org_routing_loop(org_routing_context(t)));
  });
}

void spawn_reachability_loops(MeshNode& node, LoopSpawn& loops) {
  const NodeTables& t = *node.tables();
  const runtime::ShutdownSignal& shutdown = t.loops.shutdown;
  loops.track_or_stand_in(NodeLoop::NatProbe, [&] {
    return nat_probe_loop(node.weak_from_this(), shutdown, t.config.nat_probe_interval, t.config.announce_ttl_base);
  });
  loops.track(change_watcher<MeshNode>(
      ChangeWatcherSettings{t.config.change_debounce, t.config.nat_probe_interval, t.config.announce_ttl_base},
      t.loops.self_reference, t.capabilities.change_signal->subscribe(), shutdown));
  loops.track(hourly_expiry_loop(t.loops.sweep_table, shutdown));
}

void spawn_sensing_delivery(const MeshNode& node, LoopSpawn& loops) {
  const NodeTables& t = *node.tables();
  // Only a node whose production window is enabled serves sensing streams.
  if (!t.sensing.window->enabled()) return;
  loops.track_or_stand_in(NodeLoop::SensingDelivery, [&] {
    return sensing_delivery_loop(node.sensing_side(), t.loops.shutdown);
  });
}

void spawn_channel_guard(const NodeTables& t, LoopSpawn& loops) {
  loops.track(channel::channel_guard_loop(
      channel::ChannelGuardTables{t.identity.bindings, t.channels.roster, t.channels.guard, t.channels.accepted_chains,
                                  t.channels.auth, t.channels.configs},
      t.derived.channel_guard_period, t.loops.shutdown));
}

using CreateResult = MeshNode::CreateResult;

// The node's tables, with the handlers that need nothing bound later: the stream control branches. The peer-down hook runs through `peer_down` (it acts
// on the tables built with the peer table that calls it, and sends through the transport) and the
// status broadcast through `broadcast_cell`, both filled once the transport is bound.
Result<std::shared_ptr<NodeTables>, adapter::AdapterError> make_tables(
    MeshNodeConfig config, uint64_t node_id, Clock& clock,
    const std::shared_ptr<PeerHookCell>& peer_down, const std::shared_ptr<StatusBroadcastCell>& broadcast_cell) {
  using R = Result<std::shared_ptr<NodeTables>, adapter::AdapterError>;
  // The whole record is checked here, export rule names first; nothing is bound yet.
  auto made = NodeTables::create(std::move(config), node_id, clock, PeerHookCell::forwarder(peer_down),
                                 broadcast_through(broadcast_cell));
  if (!made) return R(Err{fatal(made.error().text())});
  std::shared_ptr<NodeTables> tables = std::move(*made);
  // Stream control messages are applied to the streams of the session they came on.
  for (const BranchHandler& h : stream_control_handlers(StreamControlRefs::of(*tables))) {
    tables->receive.handlers->install_inbound(h.branch, h.handler);
  }
  return R(std::move(tables));
}

// The authority stored in the configured directory; none without a directory.
Result<std::shared_ptr<const identity::NodeAuthority>, adapter::AdapterError> load_authority(
    const MeshNodeConfig& cfg, const identity::EntityKeypair& identity, Clock& clock) {
  using R = Result<std::shared_ptr<const identity::NodeAuthority>, adapter::AdapterError>;
  if (!cfg.node_authority_dir) return R(std::shared_ptr<const identity::NodeAuthority>{});
  auto loaded = identity::NodeAuthority::load(cfg.node_authority_dir->string(), identity.entity_id(), clock);
  if (!loaded) return R(Err{fatal(fmt::format("node authority startup refusal: {}", loaded.error().text()))});
  return R(std::move(*loaded));
}

Result<std::shared_ptr<adapter::Transport>, adapter::AdapterError> bind_transport(runtime::Runtime& rt,
                                                                                 const MeshNodeConfig& cfg) {
  using R = Result<std::shared_ptr<adapter::Transport>, adapter::AdapterError>;
  // A whole receive window in flight fits in either buffer.
  auto transport = adapter::Transport::bind(
      rt.io_context(), cfg.bind_addr,
      adapter::UdpBuffers{socket_buffer_bytes(std::max(cfg.recv_buffer_size, cfg.stream_receive_window)),
                          socket_buffer_bytes(std::max(cfg.send_buffer_size, cfg.stream_receive_window))});
  if (!transport) {
    return R(Err{adapter::AdapterError::connection(fmt::format("bind failed: {}", transport.error().text()))});
  }
  return R(std::move(*transport));
}

// The subnet floor store of the enrollment directory, its records replayed into the node's
// floors; none without a directory.
Result<std::shared_ptr<subnet::SubnetFloorStore>, adapter::AdapterError> open_floor_store(const MeshNodeConfig& cfg,
                                                                                         const NodeTables& tables) {
  using R = Result<std::shared_ptr<subnet::SubnetFloorStore>, adapter::AdapterError>;
  if (!cfg.enrollment_dir) return R(std::shared_ptr<subnet::SubnetFloorStore>{});
  auto opened = subnet::SubnetFloorStore::open(cfg.enrollment_dir->string());
  if (!opened) return R(Err{fatal(fmt::format("subnet floor store: {}", opened.error().text()))});
  auto replayed = subnet::replay_floor_store(opened->entries, *tables.subnets.authorities, *tables.subnets.floors);
  if (!replayed) return R(Err{fatal(fmt::format("subnet floor store replay refused: {}", replayed.error()))});
  return R(std::move(opened->store));
}

// The handlers that answer or send through the bound socket.
void install_transport_handlers(NodeTables& tables, const std::shared_ptr<const identity::EntityKeypair>& identity,
                                const std::shared_ptr<adapter::Transport>& transport,
                                const std::shared_ptr<adapter::Router>& router,
                                const std::shared_ptr<FoldRegistry>& fold_registry,
                                const std::shared_ptr<subnet::SubnetFloorStore>& floor_store) {
  // Delivered messages go to the node's installed receivers; migration messages leave through the
  // node's one migration outlet (on the migration stream to a peer that takes it, else as
  // datagrams), which its migration handler's own messages share.
  auto migration_outlet =
      std::make_shared<NodeMigrationOutlet>(stream_send_context(tables, router, transport), tables.node_id,
                                            tables.delivery.peer_tags, tables.config.use_migration_streams);
  tables.delivery.migration_outlet->store(migration_outlet);
  for (const BranchHandler& h :
       delivery_handlers(DeliveryRefs::of(tables, fold_registry, floor_store), std::move(migration_outlet))) {
    tables.receive.handlers->install_inbound(h.branch, h.handler);
  }
  // Sensing interests are served by this node's sensing side; its deliveries leave by its socket.
  const SensingContext sensing = sensing_context(tables, identity, transport);
  tables.receive.handlers->install_inbound(InboundBranch::SensingInterest, sensing_interest_handler(sensing));
  tables.receive.handlers->install_inbound(InboundBranch::SensingDelivery, sensing_delivery_handler(sensing));
  // Channel membership, identity proofs and subnet admission requests are served on their
  // branches; the replies leave through the node's socket.
  install_request_servers(tables, identity->entity_id(), transport);
  // Adjacency reports leave on the session send path and arrive through the dispatcher.
  tables.upkeep.report_sender->install(session_report_sender(tables, transport));
  tables.receive.handlers->install_inbound(InboundBranch::AdjacencyReport,
                                           adjacency_report_handler(AdjacencyContext::of(tables)));
  // Organisation capability messages are checked, remembered, passed on and stored on their branch.
  tables.receive.handlers->install_inbound(InboundBranch::OrgCapability, org_capability_handler(tables));
  // Capability announcements are checked, indexed and re-flooded on theirs; the session layer
  // reads what peers announced, and replays the stored ones to new peers, through the hooks.
  tables.receive.handlers->install_inbound(
      InboundBranch::CapabilityAnnouncement,
      capability_announcement_handler(tables, [sensing](MonoTime now) { schedule_sensing_evaluation(sensing, now); }));
  tables.connect.announcements->install(std::make_shared<CapabilityAnnouncementHooks>(tables));
  // Observed-address probes are answered and matched, traversal messages handled, on theirs.
  tables.receive.handlers->install_inbound(InboundBranch::ObservedAddress,
                                           observed_address_handler(nat_context(tables, transport)));
  tables.receive.handlers->install_inbound(InboundBranch::Traversal,
                                           traversal_handler(traversal_context(tables, transport)));
}

// What an installation of an authority into the node touches besides its tables; no re-announce.
AuthorityInstallContext authority_install_context(const NodeTables& tables, const identity::EntityKeypair& identity,
                                                  uint64_t instance) {
  AuthorityInstallContext ctx;
  ctx.node_entity = identity.entity_id();
  ctx.instance = instance;
  ctx.capability_index = tables.capabilities.index;
  ctx.record_index = tables.org_routing.record_index;
  ctx.rows = tables.org_routing.rows;
  ctx.org_capabilities = tables.capabilities.org;
  return ctx;
}

// The configured authority installed and owner-certificate emission switched on, as asked.
Status<adapter::AdapterError> finish_owner_setup(NodeTables& tables, const identity::EntityKeypair& identity,
                                                 uint64_t instance,
                                                 const std::shared_ptr<const identity::NodeAuthority>& authority) {
  using S = Status<adapter::AdapterError>;
  if (authority) {
    const AuthorityInstallContext ctx = authority_install_context(tables, identity, instance);
    if (auto installed = install_node_authority(tables, ctx, authority); !installed) {
      return S(Err{fatal(fmt::format("node authority install: {}", installed.error().text()))});
    }
  }
  if (tables.config.emit_owner_cert) {
    if (auto emitted = identity::owner_cert_emission_error(emit_owner_cert_switch(tables)); !emitted) {
      return S(Err{emitted.error()});
    }
  }
  return S(Unit{});
}

CreateResult build_node(identity::EntityKeypair keypair, MeshNodeConfig config) {
  using R = CreateResult;
  runtime::Runtime& rt = runtime::Runtime::current();
  Clock& clock = rt.clock();
  auto identity = std::make_shared<const identity::EntityKeypair>(std::move(keypair));

  auto peer_down = std::make_shared<PeerHookCell>();
  // The status broadcast needs the transport, bound after the tables (and the peer-up hook that
  // broadcasts) are built: its job goes into the cell once it exists.
  auto broadcast_cell = std::make_shared<StatusBroadcastCell>();
  auto made = make_tables(std::move(config), identity->node_id(), clock, peer_down, broadcast_cell);
  if (!made) return R(Err{std::move(made).error()});
  std::shared_ptr<NodeTables> tables = std::move(*made);
  const MeshNodeConfig& cfg = tables->config;

  auto authority = load_authority(cfg, *identity, clock);
  if (!authority) return R(Err{std::move(authority).error()});

  wire::StaticKeypair noise_static = cfg.noise_static_secret
                                         ? wire::X25519Keypair::from_secret(cfg.noise_static_secret->span())
                                         : wire::generate_static_keypair();

  auto transport = bind_transport(rt, cfg);
  if (!transport) return R(Err{std::move(transport).error()});
  // Stream batches leave through the node's own socket, so peers see the session's address.
  auto router = std::make_shared<adapter::Router>(*transport, cfg.router_quantum, cfg.router_queue_capacity);
  auto send_queue = std::make_shared<adapter::SendQueueSlot>(*transport, std::make_shared<adapter::SendCounters>());

  // The sweepers hold their stores weakly: a failure below releases the stores and they end.
  auto fold_stores = std::make_shared<fold::FoldStores>();
  std::shared_ptr<const void> sweeper_life = std::make_shared<int>(0);
  spawn_fold_sweeper(rt, fold_stores->resource, sweeper_life);
  spawn_fold_sweeper(rt, fold_stores->island, sweeper_life);
  rt.spawn_detached(behavior::run_capability_index_sweeper(
      behavior::CapabilitySweeperRefs::of(*tables->capabilities.index), behavior::kCapabilitySweepPeriod, sweeper_life));
  auto fold_registry = std::make_shared<FoldRegistry>();
  for (auto& handler : fold::make_fold_handlers(*fold_stores, tables->capabilities.index, rt.clock())) {
    fold_registry->register_handler(std::move(handler));
  }

  auto floor_store = open_floor_store(cfg, *tables);
  if (!floor_store) return R(Err{std::move(floor_store).error()});

  install_transport_handlers(*tables, identity, *transport, router, fold_registry, *floor_store);
  // A dead peer is reported to the others through the upkeep tables' sender cell; the streams its
  // departure leaves without subscribers are withdrawn through the node's socket.
  peer_down->install(make_peer_event_hook(peer_event_hook_state(
      *tables, departure_reporter(*tables),
      [sensing = sensing_context(*tables, identity, *transport)](const sensing::StreamChange& drained) {
        settle_drained_stream(sensing, drained, sensing.sensing.window->enabled_generation(), sensing.clock->now());
      },
      mesh::sensing_owner_root(cfg, identity->entity_id()))));
  // A dead peer heard again gets the node's announcement, and its own is taken in again.
  tables->revival->install(make_revival_hook(tables));
  // A holder letting go of its audience registrations releases its members through the sensing
  // side; the shutdown's close of the audience state drops these hooks again. Nothing below fails
  // before the node exists, and a node that fails afterwards is shut down.
  tables->sensing.org_audiences->install_release_hooks(
      audience_release_hooks(sensing_context(*tables, identity, *transport)));
  broadcast_cell->store(std::make_shared<const StatusBroadcastJob>(StatusBroadcastJob{
      tables->routes.state, tables->sessions.table, tables->addresses.blocked, *transport}));

  const uint64_t instance = g_next_instance.fetch_add(1, std::memory_order_relaxed);
  auto noise = std::make_shared<const wire::StaticKeypair>(std::move(noise_static));
  // Handshakes addressed to the node are finished or answered by the session layer.
  tables->receive.handlers->set_handshake(
      std::make_shared<SessionHandshakes>(HandshakeTables::of(*tables, instance, noise)));
  MeshNode::Parts parts{
      .identity = identity,
      .tables = tables,
      .transport = std::move(*transport),
      .router = std::move(router),
      .send_queue = std::move(send_queue),
      .noise_static = std::move(noise),
      .fold_stores = std::move(fold_stores),
      .fold_registry = std::move(fold_registry),
      .fold_sweepers = sweeper_life,
      .floor_store = std::move(*floor_store),
      .sensing_owner_root = mesh::sensing_owner_root(cfg, identity->entity_id()),
      .instance = instance,
      .status_broadcast = broadcast_through(broadcast_cell),
  };
  sweeper_life.reset();
  auto node = std::make_shared<MeshNode>(MeshNode::Private{}, std::move(parts));

  // From here a failure shuts the assembled node down before it is released.
  if (auto finished = finish_owner_setup(*tables, *identity, instance, *authority); !finished) {
    node->shutdown();
    return R(Err{std::move(finished).error()});
  }
  return R(std::move(node));
}

}  // namespace

asio::awaitable<MeshNode::CreateResult> MeshNode::create(identity::EntityKeypair keypair, MeshNodeConfig config) {
  co_return build_node(std::move(keypair), std::move(config));
}

MeshNode::MeshNode(Private, Parts parts)
    : identity_(std::move(parts.identity)),
      tables_(std::move(parts.tables)),
      transport_(std::move(parts.transport)),
      router_(std::move(parts.router)),
      send_queue_(std::move(parts.send_queue)),
      noise_static_(std::move(parts.noise_static)),
      fold_stores_(std::move(parts.fold_stores)),
      fold_registry_(std::move(parts.fold_registry)),
      fold_sweepers_(std::move(parts.fold_sweepers)),
      floor_store_(std::move(parts.floor_store)),
      sensing_owner_root_(parts.sensing_owner_root),
      instance_(parts.instance),
      status_broadcast_(std::move(parts.status_broadcast)) {}

MeshNode::~MeshNode() { shutdown(); }

void MeshNode::shutdown() noexcept {
  NodeTables& t = *tables_;
  // Loops test the flag at the top of every pass; start spawns no routing loop once it is set.
  t.loops.shutdown.flag()->store(true, std::memory_order_release);

  // Calls still waiting on this node will get no answer, and no task gets bytes for a new one.
  if (auto entry = NodeRegistry::global().remove(instance_)) {
    fail_all_pending_calls(*entry, pelorin::CallOutcome::of(pelorin::CallOutcome::Kind::Abandoned));
    entry->budget->close();
    entry.reset();
  }

  t.loops.shutdown.notifier()->notify_waiters();
  router_->stop();
  t.org_routing.state->publish(OrgRoutingState::empty());
  if (auto task = t.org_routing.task->take()) task->abort();

  const std::shared_ptr<sensing::SweeperSlot> sweeper = t.sensing.org_audiences->close();
  t.org_routing.registration_notifier->notify_waiters();
  if (sweeper) sweeper->try_abort();

  send_queue_->close();

  std::unique_ptr<identity::RevocationWatcher> watcher = t.authority.revocation_watcher->take();
  watcher.reset();  // unregisters the ownership listener; waits for a running notification
}

void MeshNode::publish_local_change() {
  const NodeTables& t = *tables_;
  mesh::publish_local_change(t.routes.broadcast_schedule, t.config.status_restart_interval, status_broadcast_,
                             t.config.sensing_enabled, t.capabilities.generation.get());
}

SensingContext MeshNode::sensing_side() const { return mesh::sensing_context(*tables_, identity_, transport_); }

uint64_t MeshNode::add_audience_member(const sensing::RegistrationKey& key,
                                       std::shared_ptr<const sensing::SensingInterest> interest, uint64_t member,
                                       wire::Duration interval, bool org_scoped) {
  return mesh::add_audience_member(sensing_side(), key, std::move(interest), member, interval, org_scoped);
}

void MeshNode::install_sensing_relay(const sensing::SensingController& limits) {
  const MeshNodeConfig& c = tables_->config;
  tables_->sensing.install_relay(limits, c.sensing_peer_limit, c.continuity_multiplier, c.sensing_interval_cap);
}

DialContext MeshNode::dial_context() const {
  const NodeTables& t = *tables_;
  return DialContext{t.node_id, t.config.mesh_psk, t.connect.in_flight, transport_, t.config.handshake_timeout};
}

asio::awaitable<DialResult> MeshNode::connect_via(std::array<uint8_t, 32> peer_static, uint64_t peer,
                                                  wire::PeerAddr addr) {
  co_return co_await mesh::connect_via(dial_context(), peer_static, peer, addr);
}

asio::awaitable<Result<SessionInstallResult, adapter::AdapterError>> MeshNode::connect(
    std::array<uint8_t, 32> peer_static, uint64_t peer, wire::PeerAddr addr) {
  using R = Result<SessionInstallResult, adapter::AdapterError>;
  const std::shared_ptr<MeshNode> self = shared_from_this();  // held across the dial
  // Held until the install below: a first message of the peer that lands after the dial's reply
  // was read is still refused by the tie-break, as it is while the dial waits, when the dial
  // outranks it (a dial whose key the peer's present run may not hold does not).
  DialContext dial = dial_context();
  dial.traits.outranks = dial_outranks(*tables_, peer, peer_static);
  // Told to dial this key: a dial of the peer running meanwhile that may not complete gives way.
  dial.traits.told = true;
  const ConnectMark mark(tables_->connect.in_flight, peer, dial.traits.outranks);
  // A node told to dial a peer keeps it as its way back into the mesh.
  if (addr.is_direct() && peer != node_id()) tables_->connect.way_back->note_told(peer, addr, peer_static);
  std::optional<uint64_t> current;
  uint64_t current_receipts = 0;
  bool current_crossed = false;
  {
    // Under the peer's stripe, after the mark: a responder's install for the peer is either wholly
    // before this read (its session is then the one this connect replaces) or sees the mark.
    wire::MutexLock stripe(tables_->sessions.stripes->for_peer(peer));
    const uint64_t now_ns = unix_nanos(tables_->clock->wall());
    tables_->sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
      current = e.session->session_id();
      current_receipts = e.session->receipts();
      // This node answered the peer's first message moments ago (within a dial's time-out; the
      // peer has sent nothing on it yet): the peer's dial may still be waiting for that answer,
      // and this dial crosses it as if the answer had come while it waited.
      const uint64_t made_ns = e.session->activity_ns();  // no receipt yet: when it was made
      current_crossed = e.remote_static_unknown() && current_receipts == 0 && made_ns <= now_ns &&
                        now_ns - made_ns <= tables_->config.handshake_timeout.as_nanos_saturating();
    });
  }
  // The peer's packets on a session its own dial made (this node answered it) show that the peer
  // holds it: the dial gives way to it at once rather than wait for an answer that will not come.
  dial.gives_way_to = [this, peer, peer_static, addr, current, current_receipts] {
    return heard_while_dialling(peer, peer_static, addr, current, current_receipts, true);
  };
  DialResult dialled = co_await mesh::connect_via(dial, peer_static, peer, addr);
  if (!dialled) {
    // Unanswered, yet the two may be connected all the same: a peer that holds a proven session
    // with this node (one its own dial made, answered here just before this dial began) leaves
    // this node's first message unanswered. A session with the key dialled, or one the peer's own
    // dial made, at the address dialled, that carried the peer's packets while the dial waited is
    // one the two share: the connect ends on it. A peer heard elsewhere says nothing of the
    // address dialled (a new one may not reach it at all), and the dial's error stands.
    if (const std::optional<uint64_t> shared =
            heard_while_dialling(peer, peer_static, addr, current, current_receipts)) {
      co_return R(SessionInstallResult{*shared});
    }
    co_return R(Err{std::move(dialled.error())});
  }
  // Gave way: the peer's own handshake, answered here meanwhile, made the session the two share
  // (and its follow-up sent the peer the node's announcements).
  if (const GaveWay* gave_way = std::get_if<GaveWay>(&*dialled)) co_return R(SessionInstallResult{gave_way->session_id});
  const HandshakeOutcome& outcome = std::get<HandshakeOutcome>(*dialled);
  const SessionRoute route = outcome.hops == 0 ? SessionRoute::direct(addr) : SessionRoute::relayed(addr);
  // A session the peer's own dial made just before this one began is the crossing of the two, as
  // one made while this dial waited: the lower id's dial is the pair's (install_own_dial).
  const std::optional<uint64_t> expected = current_crossed ? std::nullopt : current;
  const std::function<void()> after_read = own_dial_seam_ ? [&] { own_dial_seam_(peer); } : std::function<void()>{};
  const OwnDialInstall done = install_own_dial(InstallTables::of(*tables_, instance_), NodeRegistry::global(),
                                               node_id(), peer, route, outcome.hops, outcome.keys, expected, after_read);
  if (done.gave_way_to) co_return R(SessionInstallResult{*done.gave_way_to});
  // A new session, first or not: the peer gets the node's announcements, as a peer that dialled
  // it does (a restarted peer holds none of them).
  if (done.result.installed && !tables_->loops.shutdown.is_set()) {
    spawn_new_session_announcements(weak_from_this(), peer, outcome.hops == 0, tables_->connect.announcements->get(),
                                    tables_->connect.replays);
  }
  co_return R(done.result);
}

std::optional<uint64_t> MeshNode::heard_while_dialling(uint64_t peer, const std::array<uint8_t, 32>& peer_static,
                                                       const wire::PeerAddr& dialled, std::optional<uint64_t> at_start,
                                                       uint64_t receipts_at_start, bool answered_only) {
  wire::MutexLock stripe(tables_->sessions.stripes->for_peer(peer));
  std::optional<uint64_t> shared;
  tables_->sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
    const bool made_by_peer = e.remote_static_unknown();
    if (!made_by_peer && (answered_only || e.remote_static != peer_static)) return;
    if (e.route.addr != dialled) return;
    const uint64_t id = e.session->session_id();
    const uint64_t heard_before = at_start == id ? receipts_at_start : 0;
    if (e.session->receipts() > heard_before) shared = id;
  });
  return shared;
}

bool MeshNode::queue_datagram(wire::SharedBytes datagram, wire::PeerAddr to, wire::ReservationGuard guard) {
  return send_queue_->queue_datagram(std::move(datagram), to, std::move(guard));
}

StreamSendContext MeshNode::stream_context() const { return stream_send_context(*tables_, router_, transport_); }

StreamControlContext MeshNode::stream_control_context() const {
  const NodeTables& t = *tables_;
  return StreamControlContext{
      .node_id = t.node_id,
      .clock = t.clock,
      .sessions = t.sessions,
      .blocked = t.addresses.blocked,
      .streams = t.streams,
      .peer_tags = t.delivery.peer_tags,
      .sender = transport_control_sender(transport_),
      .use_ack_ranges = t.config.use_ack_ranges,
      .use_stream_restart = t.config.use_stream_restart,
      .peer_dead_after = t.derived.candidate_sweep_age.to_nanos(),
      .shutdown = t.loops.shutdown,
  };
}

SessionInstallResult MeshNode::install_outbound_session(uint64_t peer, const SessionRoute& route,
                                                        const wire::SessionKeys& keys,
                                                        const std::optional<std::array<uint8_t, 32>>& session_value,
                                                        uint64_t expected_session_id) {
  return mesh::install_outbound_session(*tables_, NodeRegistry::global(), instance_, peer, route, keys, session_value,
                                        expected_session_id);
}

asio::awaitable<Status<adapter::AdapterError>> MeshNode::send_subprotocol(uint64_t peer, uint16_t subprotocol,
                                                                          std::span<const uint8_t> payload) {
  return mesh::send_subprotocol(SendRefs::of(*tables_), transport_, peer, subprotocol, payload);
}

asio::awaitable<Status<adapter::AdapterError>> MeshNode::send_subprotocol_to_addr(const wire::SocketAddr& addr,
                                                                                  uint16_t subprotocol,
                                                                                  std::span<const uint8_t> payload) {
  return mesh::send_subprotocol_to_addr(SendRefs::of(*tables_), transport_, addr, subprotocol, payload);
}

const MeshNodeConfig& MeshNode::config() const noexcept { return tables_->config; }

std::shared_ptr<const identity::NodeAuthority> MeshNode::authority() const {
  return tables_->authority.installed_authority->load();
}

bool MeshNode::owner_cert_emission() const noexcept {
  return tables_->authority.owner_cert_emission->load(std::memory_order_acquire) != 0;
}

bool MeshNode::shutting_down() const noexcept { return tables_->loops.shutdown.is_set(); }

void MeshNode::set_announcement_hooks(std::shared_ptr<PeerAnnouncementHooks> hooks) {
  tables_->connect.announcements->install(std::move(hooks));
}

// ---- start --------------------------------------------------------------------------------

asio::awaitable<Status<adapter::AdapterError>> MeshNode::announce_capabilities(
    wire::Duration ttl, std::optional<behavior::CapabilitySet> capabilities) {
  return announce(AnnounceContext::of(*this), ttl, std::move(capabilities), false);
}

asio::awaitable<Status<adapter::AdapterError>> MeshNode::announce_from_coordinator(
    behavior::CapabilitySet capabilities) {
  return announce_capabilities(kReannounceTtl, std::move(capabilities));
}

behavior::CapabilitySet MeshNode::base_capabilities() const { return tables_->capabilities.local.base->copy(); }

Status<identity::NodeAuthorityError> MeshNode::install_authority(
    std::shared_ptr<const identity::NodeAuthority> authority) {
  NodeTables& t = *tables_;
  AuthorityInstallContext ctx = authority_install_context(t, *identity_, instance_);
  ctx.announce = [node = weak_from_this(), shutdown = t.loops.shutdown] {
    if (!shutdown.is_set()) runtime::spawn_detached(authority_reannounce_task(node, shutdown));
  };
  return install_node_authority(t, ctx, authority);
}

void MeshNode::start() {
  const std::shared_ptr<SelfReferenceCell<MeshNode>>& cell = tables_->loops.self_reference;
  if (!cell->is_set()) (void)cell->set(weak_from_this());
  if (!spawn_background_tasks()) return;
  // Holds the node weakly: it never keeps the node alive.
  runtime::spawn_detached(connect_scheduler_task(weak_from_this(), tables_->loops.shutdown));
}

bool MeshNode::spawn_background_tasks() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  LoopSpawn loops(runtime::Runtime::current(), stand_ins_);
  spawn_receive_loops(*this, loops);
  spawn_session_loops(*this, loops);
  // The router's send loop runs once per router: a router already running stops the start here,
  // and the loops spawned so far run on, untracked.
  if (!spawn_router_send(*this, loops)) return false;
  spawn_sweeps(*tables_, loops);
  start_org_routing(*tables_, loops.rt());
  spawn_reachability_loops(*this, loops);
  spawn_sensing_delivery(*this, loops);
  spawn_channel_guard(*tables_, loops);
  tables_->loops.tracked_tasks->with([&](std::vector<runtime::JoinHandle<void>>& handles) {
    for (runtime::JoinHandle<void>& h : loops.take()) handles.push_back(std::move(h));
  });
  return true;
}

}  // namespace qel::mesh
