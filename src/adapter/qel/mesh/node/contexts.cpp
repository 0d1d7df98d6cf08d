/*
 * Builds, from one NodeTables, the context, settings and sender structs the mesh subsystems take.
 * Each factory copies out only the table groups and config values its subsystem reads, so the
 * subsystem holds shared table handles rather than NodeTables itself. Settings factories turn
 * MeshNodeConfig and DerivedConfig into nanosecond spans and limits, and context factories nest
 * one another: MaintenanceContext and InstallTables each carry a TeardownContext, and
 * MembershipContext and both request servers start from ServerTables. Two private adapters put the
 * session send path and the request tables behind the report-sender and admission-sink interfaces.
 * install_request_servers and sensing_context wire these pieces into live handlers and send
 * functions.
 */
#include "src/adapter/qel/mesh/node/contexts.hpp"

#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/node/admission_node.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/identity_server.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/servers/request_replies.hpp"
#include "src/adapter/qel/mesh/servers/request_servers.hpp"
#include "src/adapter/qel/mesh/servers/server_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace qel::mesh {

namespace {

// Adapts the session send path to AdjacencyReportSender: each report goes to the peer list entry's
// node id on kAdjacencyReportSubprotocol.
class SessionReportSender final : public AdjacencyReportSender {
 public:
  SessionReportSender(const NodeTables& t, std::shared_ptr<adapter::Transport> transport)
      : path_(t, std::move(transport)) {}

  asio::awaitable<bool> send_report(const PeerListEntry& to,
                                    std::span<const uint8_t, AdjacencyReportLayout::kLen> event) override {
    const auto sent = co_await path_.send(to.node_id, kAdjacencyReportSubprotocol, event);
    // Any send failure collapses to false, so the reporter learns only whether the report went,
    // not why it did not.
    co_return sent.ok();
  }

 private:
  ReplyPath path_;  // the session send path, held without the node
};

// Connects the admission logic to the node: outgoing admission messages leave through the reply
// sender, and incoming replies complete the pending admission request they name.
class NodeAdmissionSink final : public subnet::AdmissionMessageSink {
 public:
  NodeAdmissionSink(RequestTables requests, std::shared_ptr<AdmissionReplies> replies)
      : requests_(std::move(requests)), replies_(std::move(replies)) {}

  asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) override {
    co_return co_await replies_->send(peer, std::move(event));
  }
  void deliver(uint64_t peer, const subnet::AdmissionMessage& reply) override {
    // Every alternative of AdmissionMessage carries a request_id, so one generic visitor reads it
    // whichever message arrived; that id together with the sending peer picks the pending request
    // to complete.
    const uint64_t request_id = std::visit([](const auto& m) { return m.request_id; }, reply);
    requests_.admission->complete(request_id, peer, reply);
  }

 private:
  RequestTables requests_;
  std::shared_ptr<AdmissionReplies> replies_;
};

}  // namespace

// Heartbeat staleness is three liveness intervals, multiplied with saturation so that a huge
// configured interval caps instead of wrapping; for example, a 2 s liveness interval makes a
// heartbeat stale after 6 s. The per-session stream cap reuses maintenance_limit, the same value
// MaintenanceSettings takes.
ReceiveSettings ReceiveSettings::of(const MeshNodeConfig& c) {
  return ReceiveSettings{
      .max_streams_per_session = c.maintenance_limit,
      .stream_receive_window = c.stream_receive_window,
      .sensing_enabled = c.sensing_enabled,
      .stale = StaleLimits{.handshake = c.handshake_timeout.to_nanos(),
                           .heartbeat = c.liveness_interval.saturating_mul(3).to_nanos()},
  };
}

// The clock is stored by address, so the Clock passed in must outlive the context. The transport
// is shared between the stored field and the TransportSink built over it.
ReceiveContext ReceiveContext::of(uint64_t node_id, const Clock& clock, SessionTables sessions,
                                  AddressTables addresses, RouteTables routes, LivenessTables liveness,
                                  ReceiveTables receive, StreamTables streams, ReceiveSettings settings,
                                  std::shared_ptr<adapter::Transport> transport) {
  auto sink = std::make_shared<TransportSink>(transport);
  // Reads the handler set from the receive cell at the moment the context is built; the context
  // keeps what get() returned.
  ReceiveHandlers handlers = receive.handlers->get();
  return ReceiveContext{
      .node_id = node_id,
      .clock = &clock,
      .sessions = std::move(sessions),
      .addresses = std::move(addresses),
      .routes = std::move(routes),
      .liveness = std::move(liveness),
      .receive = std::move(receive),
      .streams = std::move(streams),
      .handlers = std::move(handlers),
      .transport = std::move(transport),
      .sink = std::move(sink),
      .settings = settings,
  };
}

// Receive settings are recomputed from the config on every call rather than read from the tables.
ReceiveContext ReceiveContext::from_tables(const NodeTables& t, std::shared_ptr<adapter::Transport> transport) {
  return of(t.node_id, *t.clock, t.sessions, t.addresses, t.routes, t.liveness, t.receive, t.streams,
            ReceiveSettings::of(t.config), std::move(transport));
}

ReceiveContext ReceiveContext::from_node(const MeshNode& node) { return from_tables(*node.tables(), node.transport()); }

// Combines the groups only handshakes use (in-flight dials, announcements, probes and replays from
// the connect group, plus the self-reference cell) with the InstallTables that a finished
// handshake uses to install its session. Both are built for the same instance.
HandshakeTables HandshakeTables::of(const NodeTables& t, uint64_t instance,
                                    std::shared_ptr<const wire::StaticKeypair> noise_static) {
  return HandshakeTables{
      .node_id = t.node_id,
      .mesh_psk = t.config.mesh_psk,
      .noise_static = std::move(noise_static),
      .install = InstallTables::of(t, instance),
      .in_flight = t.connect.in_flight,
      .announcements = t.connect.announcements,
      .self_reference = t.loops.self_reference,
      .probes = t.connect.probes,
      .replays = t.connect.replays,
  };
}

// The sender's ReplyPath copies the tables' send handles when it is built, so it keeps working
// without NodeTables.
std::shared_ptr<AdjacencyReportSender> session_report_sender(const NodeTables& tables,
                                                             std::shared_ptr<adapter::Transport> transport) {
  return std::make_shared<SessionReportSender>(tables, std::move(transport));
}

AdjacencyReporter AdjacencyReporter::of(const NodeTables& t, std::shared_ptr<AdjacencyReportSender> sender) {
  return AdjacencyReporter{t.clock, t.sessions.table, t.addresses.blocked, t.upkeep, std::move(sender)};
}

// Uses the sender held in the upkeep group, whose installed() state departure_reporter checks at
// each departure.
AdjacencyReporter AdjacencyReporter::of(const NodeTables& t) { return of(t, t.upkeep.report_sender); }

// The reporter is built once, when the function is created, and captured by value; each call only
// reads it.
std::function<void(uint64_t)> departure_reporter(const NodeTables& t) {
  return [reporter = AdjacencyReporter::of(t)](uint64_t departed) {
    // Returns before touching the session table while no sender is installed.
    if (!reporter.upkeep.report_sender->installed()) return;
    // A peer whose session never passed a packet of its own after the handshake was never a link
    // of this node's: nothing to tell the others (and a flood of such sessions tells nobody).
    bool unheard = false;
    // unheard starts false, so the report is skipped only when with_read runs the callback and the
    // session says it has heard nothing from the peer; when the callback does not run, the report
    // still goes ahead.
    reporter.sessions->with_read(departed, [&](const SessionTableEntry& e) { unheard = !e.session->heard(); });
    if (!unheard) spawn_adjacency_report(reporter, departed);
  };
}

// Defaults to the upkeep group's sender. The two-argument form lets a caller supply a different
// one, and that sender is the one the nested reporter uses.
AdjacencyContext AdjacencyContext::of(const NodeTables& t) { return of(t, t.upkeep.report_sender); }

AdjacencyContext AdjacencyContext::of(const NodeTables& t, std::shared_ptr<AdjacencyReportSender> sender) {
  return AdjacencyContext{
      .node_id = t.node_id,
      .reports_enabled = t.config.accept_adjacency_reports,
      .sensing_enabled = t.config.sensing_enabled,
      .sessions = t.sessions,
      .addresses = t.addresses,
      .routes = t.routes,
      .liveness = t.liveness,
      .upkeep = t.upkeep,
      .sensing = t.sensing,
      .capabilities = t.capabilities,
      .reporter = AdjacencyReporter::of(t, std::move(sender)),
  };
}

// The tick is period_or_one_second of the heartbeat interval, and the unvouched budget is half of
// it in whole nanoseconds; for example, a 500 ms tick gives 250 ms, and an odd count rounds down.
// maintenance_long_period serves twice: as the stream idle timeout through a saturating
// conversion, and as the shard entry max age through a plain one.
MaintenanceSettings MaintenanceSettings::of(const MeshNodeConfig& c, const DerivedConfig& derived) {
  return MaintenanceSettings{
      .tick = period_or_one_second(c.heartbeat_interval).to_nanos(),
      .stale_after = derived.candidate_sweep_age.to_nanos(),
      .remove_after = derived.liveness_sweep_age.to_nanos(),
      .stream_idle_timeout_ns = c.maintenance_long_period.as_nanos_saturating(),
      .max_streams_per_session = c.maintenance_limit,
      .shard_entry_max_age = c.maintenance_long_period.to_nanos(),
      .unvouched_budget = period_or_one_second(c.heartbeat_interval).to_nanos() / 2,
      .backlog_wait = c.liveness_interval.to_nanos(),
      .sensing_enabled = c.sensing_enabled,
  };
}

// Each call creates a fresh unvouched cursor starting at 0, so separately built contexts do not
// share their place. The nested TeardownContext uses the same instance and registry.
MaintenanceContext MaintenanceContext::of(const NodeTables& t, uint64_t instance,
                                          std::shared_ptr<MaintenanceSender> sender, SensingTickFn sensing_tick,
                                          NodeRegistry* registry) {
  return MaintenanceContext{
      .settings = MaintenanceSettings::of(t.config, t.derived),
      .tables = TeardownContext::of(t, instance, registry),
      .sender = std::move(sender),
      .sensing_tick = std::move(sensing_tick),
      .shutdown = t.loops.shutdown,
      .shard_queues = t.delivery.shards,
      .flush = t.streams.flush,
      .unvouched_cursor = std::make_shared<std::atomic<size_t>>(0),
      // Back from a pause: the backoffs of dials made before it say nothing of now, and the peers
      // lost meanwhile are dialled at once rather than at the scheduler's next tick.
      .after_pause =
          [reconnect = t.connect.reconnect, wake = t.connect.wake] {
            // The backoffs are cleared before the wake signal is raised, so the woken scheduler
            // already sees them cleared.
            reconnect->forgive_all();
            wake->notify_one();
          },
  };
}

// A null registry falls back to NodeRegistry::global(), so the stored registry pointer is never
// null. forget_announcements captures the seen-announcements handle by value, not the tables.
TeardownContext TeardownContext::of(const NodeTables& t, uint64_t instance, NodeRegistry* registry) {
  return TeardownContext{
      .clock = t.clock,
      .registry = registry ? registry : &NodeRegistry::global(),
      .instance = instance,
      .sessions = t.sessions,
      .addresses = t.addresses,
      .routes = t.routes,
      .liveness = t.liveness,
      .upkeep = t.upkeep,
      .identity = t.identity,
      .subnets = t.subnets,
      .channels = t.channels,
      .org_routing = t.org_routing,
      .ack_ranges = t.streams.ack_ranges,
      .stream_restart = t.streams.stream_restart,
      .reconnect = t.connect.reconnect,
      .capabilities = t.capabilities.index,
      .forget_announcements = [seen = t.announcements.seen](uint64_t peer) { seen->forget_node(peer); },
  };
}

// The eviction callback holds its own TeardownContext, made here without a registry argument. It
// is independent of any registry later passed to an install call.
InstallTables InstallTables::of(const NodeTables& t, uint64_t instance) {
  return InstallTables{
      .sessions = t.sessions,
      .addresses = t.addresses,
      .org_routing = t.org_routing,
      .identity = t.identity,
      .adjacency = t.upkeep.adjacency,
      .clock = t.clock,
      .instance = instance,
      .settings = InstallSettings::of(t.config, t.derived),
      .evict = [teardown = TeardownContext::of(t, instance)](std::span<const SessionRef> sessions) {
        evict_sessions(teardown, sessions);
      },
      .peers = t.liveness.peers,
      .capabilities = t.capabilities.index,
  };
}

// standby_hold is three liveness intervals with saturation, the same span ReceiveSettings uses for
// heartbeat staleness; for example, 2 s gives 6 s. The liveness window comes from the derived
// config, not the raw interval.
InstallSettings InstallSettings::of(const MeshNodeConfig& c, const DerivedConfig& derived) {
  return InstallSettings{
      .packet_pool_size = c.packet_pool_size,
      .reliable_default = c.reliable_streams_default,
      .heartbeat_interval = c.heartbeat_interval,
      .liveness_interval = c.liveness_interval,
      .liveness_window = derived.receive_liveness_window,
      .standby_hold = c.liveness_interval.saturating_mul(3),
  };
}

// forget_announcements captures only the seen-announcements handle, so the hook can clear a
// departed peer's entries without holding NodeTables. The callbacks and root default to empty when
// the caller passes none.
PeerEventHookState peer_event_hook_state(const NodeTables& t, AdjacencyReportFn adjacency_report,
                                         SensingRequeueFn requeue_continuity, sensing::Key32 sensing_root) {
  return PeerEventHookState{
      .node_id = t.node_id,
      .sensing_enabled = t.config.sensing_enabled,
      .accept_adjacency_reports = t.config.accept_adjacency_reports,
      .clock = t.clock,
      .sensing_interval_cap = t.config.sensing_interval_cap,
      .sensing_root = sensing_root,
      .requeue_continuity = std::move(requeue_continuity),
      .adjacency_report = std::move(adjacency_report),
      .forget_announcements = [seen = t.announcements.seen](uint64_t peer) { seen->forget_node(peer); },
      .peers = t.liveness.peers,
      .way_back = t.connect.way_back,
      .cut_offs = t.upkeep.cut_offs,
      .sessions = t.sessions,
      .addresses = t.addresses,
      .routes = t.routes,
      .org_routing = t.org_routing,
      .identity = t.identity,
      .channels = t.channels,
      .subnets = t.subnets,
      .capabilities = t.capabilities,
      .sensing = t.sensing,
  };
}

// Rate limit, window and penalty go into MembershipLimits by position, in that order. own_subnet
// is the derived effective subnet rather than a raw config value.
MembershipSettings MembershipSettings::of(const MeshNodeConfig& c, const DerivedConfig& derived) {
  return MembershipSettings{
      .limits = MembershipLimits{c.membership_rate_limit, c.membership_rate_window, c.membership_rate_penalty},
      .cache_lifetime = derived.membership_cache_lifetime,
      .max_channels_per_peer = c.max_channels_per_peer,
      .unconfigured_channel_policy = c.unconfigured_channel_policy,
      .own_subnet = derived.effective_subnet,
  };
}

// When the caller gives no capabilities source, the context falls back to the capabilities
// announced through the node's capability index.
MembershipContext MembershipContext::of(const NodeTables& tables, std::shared_ptr<MembershipReplies> replies,
                                        std::shared_ptr<const SubscriberCapabilities> capabilities) {
  if (!capabilities) capabilities = std::make_shared<AnnouncedCapabilities>(tables.capabilities.index);
  return of(ServerTables::of(tables), tables.channels, std::move(replies), std::move(capabilities));
}

// Channel tables are passed separately because ServerTables carries none.
MembershipContext MembershipContext::of(const ServerTables& tables, channel::ChannelTables channels,
                                        std::shared_ptr<MembershipReplies> replies,
                                        std::shared_ptr<const SubscriberCapabilities> capabilities) {
  return MembershipContext{
      .clock = tables.clock,
      .sessions = tables.sessions,
      .identity = tables.identity,
      .channels = std::move(channels),
      .subnets = tables.subnets,
      .requests = tables.requests,
      .capabilities = std::move(capabilities),
      .replies = std::move(replies),
      .settings = tables.settings,
  };
}

// This is the shared base for the membership, identity and admission servers. The membership
// limits computed here also set the identity server's strike limits and the admission server's
// membership limit.
ServerTables ServerTables::of(const NodeTables& t) {
  return ServerTables{
      .clock = t.clock,
      .sessions = t.sessions,
      .identity = t.identity,
      .org_routing = t.org_routing,
      .requests = t.requests,
      .subnets = t.subnets,
      .shutdown = t.loops.shutdown,
      .settings = MembershipSettings::of(t.config, t.derived),
  };
}

std::shared_ptr<IdentityServer> IdentityServer::create(const NodeTables& tables, identity::EntityId self,
                                                       std::shared_ptr<IdentityReplies> replies) {
  return create(ServerTables::of(tables), self, std::move(replies));
}

// Passes the Private tag the constructor requires, so instances are made through create and owned
// by shared_ptr.
std::shared_ptr<IdentityServer> IdentityServer::create(const ServerTables& tables, identity::EntityId self,
                                                       std::shared_ptr<IdentityReplies> replies) {
  return std::make_shared<IdentityServer>(Private{}, tables, self, std::move(replies));
}

// verifier_ receives references to sessions_, strikes_, binder_, sink_ and identity_.challenges.
// Those members must therefore be declared before verifier_, so that they are built first.
// tables.clock is dereferenced, so it must be non-null.
IdentityServer::IdentityServer(Private, const ServerTables& tables, identity::EntityId self,
                               std::shared_ptr<IdentityReplies> replies)
    : identity_(tables.identity),
      sessions_(tables.sessions),
      strikes_(tables.clock, tables.requests, tables.settings.limits),
      binder_(tables.sessions, tables.identity, tables.org_routing),
      sink_(tables.requests, std::move(replies)),
      verifier_(self, *tables.clock, *identity_.challenges, sessions_, strikes_, binder_, sink_) {}

std::shared_ptr<AdmissionServer> AdmissionServer::create(const NodeTables& tables, identity::EntityId self,
                                                         std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                         std::shared_ptr<AdmissionReplies> replies) {
  return create(ServerTables::of(tables), self, std::move(topology_epoch), std::move(replies));
}

// Overrides requests and subnets in a copy of the node's server tables, so this server works on
// the given request and subnet tables while sharing everything else with the node.
std::shared_ptr<AdmissionServer> AdmissionServer::create(const NodeTables& tables, RequestTables requests,
                                                         subnet::SubnetTables subnets, identity::EntityId self,
                                                         std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                         std::shared_ptr<AdmissionReplies> replies) {
  ServerTables own = ServerTables::of(tables);
  own.requests = std::move(requests);
  own.subnets = std::move(subnets);
  return create(own, self, std::move(topology_epoch), std::move(replies));
}

std::shared_ptr<AdmissionServer> AdmissionServer::create(const ServerTables& tables, identity::EntityId self,
                                                         std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                         std::shared_ptr<AdmissionReplies> replies) {
  // The sink completes admission requests in the same request tables the server itself uses.
  auto sink = std::make_shared<NodeAdmissionSink>(tables.requests, std::move(replies));
  return std::make_shared<AdmissionServer>(Private{}, tables,
                                           admission_context(tables, self, std::move(topology_epoch), std::move(sink)));
}

// rate_limiter_ reads through the ctx parameter, which ctx_ moves from, so rate_limiter_ must
// precede ctx_ in declaration order; ctx must be non-null.
AdmissionServer::AdmissionServer(Private, const ServerTables& tables,
                                 std::shared_ptr<const subnet::AdmissionContext> ctx)
    : clock_(tables.clock),
      requests_(tables.requests),
      membership_limit_(tables.settings.limits.limit),
      rate_limiter_(ctx->subnets.admission_rate_limiter),
      shutdown_(tables.shutdown),
      ctx_(std::move(ctx)) {}

// Copies the handles of the session table, address index, address book and blocked set, plus the
// node id, so replies can be sent without the node.
ReplyPath::ReplyPath(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport)
    : sessions_(tables.sessions.table),
      address_index_(tables.sessions.address_index),
      book_(tables.addresses.book),
      blocked_(tables.addresses.blocked),
      self_(tables.node_id),
      transport_(std::move(transport)) {}

// One ReplyPath is copied into each of the three reply senders. A single handler over all three
// servers is installed on the three inbound branches, so each branch's requests reach the same
// RequestServers instance.
void install_request_servers(const NodeTables& tables, identity::EntityId self,
                             std::shared_ptr<adapter::Transport> transport) {
  const ReplyPath path(tables, std::move(transport));
  auto servers = std::make_shared<const RequestServers>(RequestServers{
      .membership = MembershipContext::of(tables, std::make_shared<MembershipAckSender>(path)),
      .identity = IdentityServer::create(tables, self, std::make_shared<IdentityReplySender>(path)),
      .admission = AdmissionServer::create(tables, self, tables.requests.topology_epoch,
                                           std::make_shared<AdmissionReplySender>(path)),
  });
  auto handler = std::make_shared<RequestServersHandler>(std::move(servers));
  for (const InboundBranch branch : {InboundBranch::Membership, InboundBranch::IdentityProof,
                                     InboundBranch::SubnetAdmission}) {
    tables.receive.handlers->install_inbound(branch, handler);
  }
}

SensingContext sensing_context(const NodeTables& t, std::shared_ptr<const identity::EntityKeypair> keypair,
                               std::shared_ptr<adapter::Transport> transport) {
  // Captures the send-table handles and the transport by value and rebuilds SendRefs on every
  // call. The result of spawn_send_to_node is discarded, so the caller never sees a failure.
  SensingSendFn send = [sessions = t.sessions.table, index = t.sessions.address_index, book = t.addresses.book,
                        blocked = t.addresses.blocked, self = t.node_id,
                        transport](uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                   std::span<const uint8_t> event) {
    (void)spawn_send_to_node(transport, SendRefs{*sessions, *index, *book, *blocked, self}, destination, stream_id,
                             subprotocol, event);
  };
  // Through the started node's send queue; before the node has started, or once it is gone, the
  // event is sent from a task of its own instead.
  SensingSendFn queue = [send, sessions = t.sessions.table, index = t.sessions.address_index, book = t.addresses.book,
                         blocked = t.addresses.blocked, self = t.node_id, node = t.loops.self_reference](
                            uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                            std::span<const uint8_t> event) {
    // The self-reference cell holds no weak handle until the node has started.
    const std::weak_ptr<MeshNode>* weak = node->get();
    const std::shared_ptr<MeshNode> started = weak ? weak->lock() : nullptr;
    // Falls back to the task-per-event send both before start, when there is no handle, and after
    // the node is gone, when lock fails.
    if (!started) return send(destination, stream_id, subprotocol, event);
    // The packet is built on the calling thread; if building yields nothing, the event is dropped
    // with no fallback to send.
    auto packet = build_packet_to_node(SendRefs{*sessions, *index, *book, *blocked, self}, destination, stream_id,
                                       subprotocol, event);
    // The datagram, its destination and its reservation move into the node's queue together; the
    // queue's result is ignored.
    if (packet) (void)started->queue_datagram(std::move(packet->datagram), packet->to, std::move(packet->reservation));
  };
  SensingContext ctx = SensingContext::of(t.node_id, *t.clock, t.config,
                                          SensingGroups{.sensing = t.sensing,
                                                        .identity = t.identity,
                                                        .capabilities = t.capabilities,
                                                        .authority = t.authority,
                                                        .org_routing = t.org_routing,
                                                        .requests = t.requests,
                                                        .liveness = t.liveness,
                                                        .addresses = t.addresses,
                                                        .routes = t.routes},
                                          std::move(keypair), std::move(send));
  // The queue function is set after SensingContext::of, which takes only the direct send function.
  ctx.queue = std::move(queue);
  // Before start, returns the self-reference cell itself as the keep-alive. After start, returns
  // the locked node, which is null once the node is gone.
  ctx.hold_node = [node = t.loops.self_reference]() -> std::shared_ptr<const void> {
    // Before the node has started there is no weak handle yet, but the node is there.
    const std::weak_ptr<MeshNode>* weak = node->get();
    if (!weak) return node;
    return weak->lock();
  };
  return ctx;
}

// Dereferences each table handle, so none of them may be null.
SendRefs SendRefs::of(const NodeTables& tables) noexcept {
  return SendRefs{*tables.sessions.table, *tables.sessions.address_index, *tables.addresses.book,
                  *tables.addresses.blocked, tables.node_id};
}

// Builds InstallTables for the instance and delegates; the registry given here goes only to the
// install call.
SessionInstallResult install_outbound_session(const NodeTables& tables, NodeRegistry& registry, uint64_t instance,
                                              uint64_t peer, const SessionRoute& route, const wire::SessionKeys& keys,
                                              const std::optional<std::array<uint8_t, 32>>& session_value,
                                              uint64_t expected_session_id) {
  return install_outbound_session(InstallTables::of(tables, instance), registry, peer, route, keys, session_value,
                                  expected_session_id);
}

AuthorityInstallTables AuthorityInstallTables::of(const NodeTables& t) {
  return AuthorityInstallTables{t.authority, t.clock, t.config.sensing_owner_root, t.loops.self_reference};
}

Status<identity::NodeAuthorityError> install_node_authority(const NodeTables& tables, const AuthorityInstallContext& ctx,
                                                            const std::shared_ptr<const identity::NodeAuthority>& authority) {
  return install_node_authority(AuthorityInstallTables::of(tables), ctx, authority);
}

StreamControlRefs StreamControlRefs::of(const NodeTables& t) {
  return StreamControlRefs{t.streams, t.sessions, t.sends, t.delivery.blob_transfer};
}

// The fold registry and floor store come from the caller, not from NodeTables, while delivery
// settings are derived from the config on each call.
DeliveryRefs DeliveryRefs::of(const NodeTables& t, std::shared_ptr<FoldRegistry> fold_registry,
                              std::shared_ptr<subnet::SubnetFloorStore> floor_store) {
  return DeliveryRefs{
      .node_id = t.node_id,
      .clock = t.clock,
      .sessions = t.sessions,
      .addresses = t.addresses,
      .delivery = t.delivery,
      .identity = t.identity,
      .subnets = t.subnets,
      .fold_registry = std::move(fold_registry),
      .floor_store = std::move(floor_store),
      .settings = DeliverySettings::of(t.config),
  };
}

DeliverySettings DeliverySettings::of(const MeshNodeConfig& c) {
  return DeliverySettings{.shard_count = c.shard_count,
                          .subnet_control_stream = c.subnet_control_stream,
                          .migration_streams = c.use_migration_streams};
}

// The limits bound shard queue length and blob holders, both per peer and per node.
DeliveryLimits DeliveryLimits::of(const MeshNodeConfig& c) {
  return DeliveryLimits{
      .shard_queue_capacity = c.shard_queue_capacity,
      .blob_holders_per_peer = c.blob_holders_per_peer,
      .blob_holders_per_node = c.blob_holders_per_node,
  };
}

}  // namespace qel::mesh
