#pragma once
// `MeshNode`: the node handle every subsystem above the node core works through.
//
// `MeshNode::create` turns an `EntityKeypair` and a `MeshNodeConfig` into a constructed, inert
// node: the record is checked (`check_config`, through `NodeTables::create`: export rule names,
// emit_owner_cert without node_authority_dir, then the router capacity, admission rate and replay
// limits, all before any socket is bound), the node authority is loaded, the Noise static keypair
// made, the UDP socket bound (without address reuse: a port in use fails the bind) and registered with the
// runtime, the router built over that socket, the tables built, the fold stores and their expiry
// sweepers (resource, island; the capability index's own) spawned, the fold handlers registered, the subnet floor store opened and replayed, the instance number taken, the authority
// installed and owner-certificate emission switched on when asked. Nothing reads the socket until
// the node is started. The first failure ends construction with an `AdapterError` (`Fatal`, or
// `Connection` for the socket) after everything built so far is released; a construction that
// fails before the floor store replay has ended consumes no instance number. A failure once the
// node is assembled (authority installation, the emission switch) shuts it down first.
//
// Instance numbers come from one process-wide counter: the first node of a process is number 1,
// each construction that gets that far takes the next one.
//
// `shutdown` stops the node for good, in this order: the shutdown flag is set; the node's registry
// entry is removed and every call still waiting in it fails as abandoned; the shutdown notifier's
// current waiters are woken; the router's running flag is cleared; the organisation routing state
// is replaced by a fresh empty one and the routing loop in its slot aborted; the organisation
// audience state is closed and emptied; the registration notifier's current waiters are woken; the
// audience sweeper is aborted when its slot is free; the send queue is closed, its worker aborted
// when its slot is free, and its queued datagrams dropped (their reservations given back); the
// revocation watcher is released. It never fails, may run on any thread at any time, and running
// it again only repeats the flag, the wake-ups and the resets. Loops that missed the wake-up see the
// flag at their next check. Releasing the node (the last `shared_ptr`) runs shutdown, then releases
// the fields: the socket is closed and the floor store's directory lock released. The fold
// sweepers end at their next tick, once their stores are gone. Release the node before the runtime
// it was built on.
//
// `create` must run as a task of a runtime (it registers the socket with the runtime's io_context
// and spawns the sweepers; its clock is the runtime's). Blocking file reads (authority, floor
// store) run inline. The accessors are safe from any thread.
//
// `start` brings a constructed node to life once: it fills the self-reference cell, then spawns
// the node's loops in the order of node_start.hpp, each with the shutdown signal (the two receive
// loops each with a `ReceiveContext` of their own). A second call, and a call after a start that
// stopped because the router was already running, does nothing. A node shut down before it was
// started still spawns its loops, which end at once, but never the organisation routing loop.
// `start` must run on a thread of the node's runtime; it never waits for a loop.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "src/adapter/qel/behavior/fold/fold_stores.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/sessions/connect_via.hpp"
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"
#include "src/adapter/qel/mesh/node/node_start.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/node/node_views.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/sessions/session_install.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/adapter/qel/router.hpp"
#include "src/adapter/qel/send_queue.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

struct NodeTables;

class MeshNode : public std::enable_shared_from_this<MeshNode> {
 public:
  struct Private {};
  using CreateResult = Result<std::shared_ptr<MeshNode>, adapter::AdapterError>;

  static asio::awaitable<CreateResult> create(identity::EntityKeypair keypair, MeshNodeConfig config);

  // What construction assembles; use `create`.
  struct Parts {
    std::shared_ptr<const identity::EntityKeypair> identity;
    std::shared_ptr<NodeTables> tables;
    std::shared_ptr<adapter::Transport> transport;
    std::shared_ptr<adapter::Router> router;
    std::shared_ptr<adapter::SendQueueSlot> send_queue;
    std::shared_ptr<const wire::StaticKeypair> noise_static;
    std::shared_ptr<fold::FoldStores> fold_stores;
    std::shared_ptr<FoldRegistry> fold_registry;
    std::weak_ptr<const void> fold_sweepers;
    std::shared_ptr<subnet::SubnetFloorStore> floor_store;
    std::array<uint8_t, 32> sensing_owner_root{};
    uint64_t instance = 0;
    RouteRecordBroadcast status_broadcast;  // the node's status broadcast (see status_broadcast.hpp)
  };
  MeshNode(Private, Parts parts);
  ~MeshNode();
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  uint64_t instance() const noexcept { return instance_; }
  uint64_t node_id() const noexcept { return identity_->node_id(); }
  const identity::EntityId& entity_id() const noexcept { return identity_->entity_id(); }
  const std::shared_ptr<const identity::EntityKeypair>& identity() const noexcept { return identity_; }
  const MeshNodeConfig& config() const noexcept;
  const std::shared_ptr<NodeTables>& tables() const noexcept { return tables_; }
  const std::shared_ptr<adapter::Transport>& transport() const noexcept { return transport_; }
  const std::shared_ptr<adapter::Router>& router() const noexcept { return router_; }
  const wire::SocketAddr& local_addr() const noexcept { return transport_->local_addr(); }
  const wire::StaticKeypair& noise_static() const noexcept { return *noise_static_; }
  const std::shared_ptr<const wire::StaticKeypair>& noise_static_ptr() const noexcept { return noise_static_; }
  const std::array<uint8_t, 32>& sensing_owner_root() const noexcept { return sensing_owner_root_; }
  const std::shared_ptr<fold::FoldStores>& fold_stores() const noexcept { return fold_stores_; }
  const std::shared_ptr<FoldRegistry>& fold_registry() const noexcept { return fold_registry_; }
  // Held by every fold sweeper while it runs: expired once all have ended.
  std::weak_ptr<const void> fold_sweepers() const noexcept { return fold_sweepers_; }
  // Null without an enrollment directory.
  const std::shared_ptr<subnet::SubnetFloorStore>& floor_store() const noexcept { return floor_store_; }
  // The installed node authority, or null.
  std::shared_ptr<const identity::NodeAuthority> authority() const;
  bool owner_cert_emission() const noexcept;
  bool started() const noexcept { return started_.load(std::memory_order_acquire); }
  bool shutting_down() const noexcept;

  // Starts the node (see above).
  void start();
  // Spawns the loops; true when this call did. Called by `start`.
  bool spawn_background_tasks();
  // Stand-ins for the loops whose bodies are not built yet; for tests of start. Set before start.
  void set_loop_stand_ins(LoopStandIns stand_ins) { stand_ins_ = std::move(stand_ins); }
  // Test seam: run by `connect` between reading the dialled peer's entry and installing its dial's
  // session (install_own_dial), with the peer's id: what the receive path may do on another
  // thread meanwhile. Set before the node dials.
  void set_own_dial_seam(std::function<void(uint64_t)> seam) { own_dial_seam_ = std::move(seam); }

  // Stops the node (see above). Idempotent; never fails.
  void shutdown() noexcept;

  // The node's own state changed: restarts the status broadcast (at most one per
  // `status_restart_interval`) and, with sensing, raises the capability generation. Spawns on
  // the calling thread's runtime.
  void publish_local_change();
  // Rebuilds, signs, stores and hands on the node's capability announcement for `ttl` (see
  // local_announce.hpp), without forcing a send; a given set first becomes the node's base set.
  // Fails only when the announce lock stays taken for 30 s or no attempt leaves a current
  // announcement. Blocks its thread while it waits for the lock.
  asio::awaitable<Status<adapter::AdapterError>> announce_capabilities(
      wire::Duration ttl, std::optional<behavior::CapabilitySet> capabilities = std::nullopt);
  // The announce a replication coordinator asks for: `capabilities` (the node's base set with its
  // own reserved tags changed) becomes the base set, announced for 300 s.
  asio::awaitable<Status<adapter::AdapterError>> announce_from_coordinator(behavior::CapabilitySet capabilities);
  // A copy of the node's base capability set (empty when none was given).
  behavior::CapabilitySet base_capabilities() const;
  // Installs or replaces the node's authority (see authority_install.hpp); once the node has
  // started, a successful installation spawns a re-announce on the calling thread's runtime.
  Status<identity::NodeAuthorityError> install_authority(std::shared_ptr<const identity::NodeAuthority> authority);
  // The node's status broadcast, `passes` passes (see status_broadcast.hpp).
  const RouteRecordBroadcast& status_broadcast() const noexcept { return status_broadcast_; }

  // Sends `payload` as one message of `subprotocol` to `peer` over its session, on the stream whose
  // id is the subprotocol id, and waits for the send (under the 5 s datagram deadline); see
  // send_paths.hpp. Fails with the connection errors "unknown peer" (no session) and "peer address
  // blocked" (nothing sent), or the transport's error (the stream's charge and sequence number
  // given back). The packet is built before this returns: `payload` need not outlive the call.
  asio::awaitable<Status<adapter::AdapterError>> send_subprotocol(uint64_t peer, uint16_t subprotocol,
                                                                  std::span<const uint8_t> payload);
  // The same to the peer whose session the address index maps `addr` (direct form) to; "unknown
  // peer" without one.
  asio::awaitable<Status<adapter::AdapterError>> send_subprotocol_to_addr(const wire::SocketAddr& addr,
                                                                          uint16_t subprotocol,
                                                                          std::span<const uint8_t> payload);

  // Queues a datagram for the send queue's worker, making the queue and spawning the worker on the
  // calling thread's runtime on first use (128 slots; a full queue drops its oldest entry). Dropped
  // at once, its reservation given back, once the node is shut down. Returns whether it was queued.
  bool queue_datagram(wire::SharedBytes datagram, wire::PeerAddr to, wire::ReservationGuard guard);
  // The send queue's slot: its queue once made, and the worker's counters.
  const std::shared_ptr<adapter::SendQueueSlot>& send_queue() const noexcept { return send_queue_; }

  // Opens a stream to `peer` (see stream_send.hpp); synchronous.
  Result<StreamHandle, adapter::AdapterError> open_stream(uint64_t peer, uint64_t stream_id, const StreamConfig& config) {
    return mesh::open_stream(stream_context(), peer, stream_id, config);
  }
  // What stream sends run on: shared handles of the node's tables, router and transport.
  StreamSendContext stream_context() const;
  // What the stream control sender and the flush task run on.
  StreamControlContext stream_control_context() const;
  // What this node's sensing side runs on (its own interests and audience registrations included):
  // shared handles of its sensing tables, sending through its socket and send queue.
  SensingContext sensing_side() const;
  // Adds `member` at `interval` to the audience registration `key` of this node, creating it (with
  // its first refresh due now) when absent; returns the registration's generation. The audience
  // sweeper starts with the first registration. Call it on a runtime thread.
  uint64_t add_audience_member(const sensing::RegistrationKey& key,
                               std::shared_ptr<const sensing::SensingInterest> interest, uint64_t member,
                               wire::Duration interval, bool org_scoped);
  // Makes this node a sensing relay with the controller's `limits` (replacing a relay state
  // installed before, and with it every relayed interest): kind-0 interests are then planned here,
  // their downstream subscribers held at most `sensing_peer_limit` streams each, leases at most
  // `sensing_interval_cap`. Nothing installs one by default.
  void install_sensing_relay(const sensing::SensingController& limits);
  // What a dial of this node needs (see connect_via.hpp).
  DialContext dial_context() const;
  // One handshake attempt with `peer` at `addr` (see connect_via.hpp); installs nothing. A task of
  // the node's runtime.
  asio::awaitable<DialResult> connect_via(std::array<uint8_t, 32> peer_static, uint64_t peer, wire::PeerAddr addr);
  // Dials `peer` at `addr` once and installs the session: in place of the peer's current session
  // when it has one (the outbound install, given the session it held when the dial began), else
  // as a new entry (the inbound install's keep rules apply should one have appeared meanwhile);
  // see `install_own_dial` for a dial that crossed the peer's own. The dial's error, or the
  // install's result (`installed` false when the peer's entry changed meanwhile or was kept). A
  // dial that gave way to the peer's own handshake (this node has the higher id, and answered the
  // peer's first message meanwhile) succeeds as soon as the answer's reply went out, with
  // `installed` false and the id of the session the two share (a reply that could not be sent
  // leaves the dial waiting); so does a dial the peer left unanswered while the session the two
  // hold (made with the key dialled, at the address dialled) carried the peer's packets, and, as
  // soon as it is heard (the dial asks every 50 ms), a dial while the peer's packets come on a
  // session at the address dialled that this node answered (the peer's own dial made it, before
  // this one began or meanwhile): the peer holds that session as its own dial's, and answers no
  // first message of this node while it does and this node is there (it keeps a session it dialled
  // that looks live, asking on it first: see takeover_probe.hpp), so the dial could only wait out
  // its time-out on a pair that is connected. A session this node answered just before the dial
  // began (within a dial's time-out, nothing heard on it yet) counts as made while it waited: the
  // peer's dial may still be waiting for that answer, and the two dials crossed. From
  // before the dial until after the install the peer counts as dialled (a connect mark), so the
  // tie-break of two nodes dialling each other holds throughout, unless the dial cannot outrank
  // the peer's first message (`dial_outranks`). A dial of the peer that runs already and outranks
  // nothing (the scheduler's, say, of a key the peer's present run may not hold) ends when this
  // one names another key, and this one takes its place (pending_handshake.hpp); any other makes
  // this one fail. The peer of a session it installed gets the node's
  // announcements, as a peer that dialled this node does (see new_session_announcements.hpp). A
  // task of the node's runtime.
  asio::awaitable<Result<SessionInstallResult, adapter::AdapterError>> connect(std::array<uint8_t, 32> peer_static,
                                                                              uint64_t peer, wire::PeerAddr addr);
  // Installs the capability subsystem's announcement hooks (null: the defaults, which announce
  // nothing). Safe at any time.
  void set_announcement_hooks(std::shared_ptr<PeerAnnouncementHooks> hooks);

  // Replaces the peer's session after the node's own connect (see session_install.hpp); the watch
  // event goes to this node's entry in the process-wide registry.
  SessionInstallResult install_outbound_session(uint64_t peer, const SessionRoute& route, const wire::SessionKeys& keys,
                                                const std::optional<std::array<uint8_t, 32>>& session_value,
                                                uint64_t expected_session_id);

  // The console's views (see node_views.hpp); `node` may be null (no node: empty or absent).
  static std::optional<GatewaySnapshot> gateway_snapshot(const MeshNode* node) {
    return mesh::gateway_snapshot(tables_of(node));
  }
  static std::vector<SubnetRow> subnets_snapshot(const MeshNode* node) { return mesh::subnets_snapshot(tables_of(node)); }
  static std::vector<GatewayChannelRow> gateway_channel_rows(const MeshNode* node) {
    return mesh::gateway_channel_rows(tables_of(node));
  }

 private:
  // The id of `peer`'s session when it is reached at `dialled` (the address the dial went to),
  // authenticated a packet of the peer since a dial began (`at_start`: the peer's session then,
  // with `receipts_at_start` receipts), and was made by the peer's own handshake (answered here:
  // no static key known for the peer) or, unless `answered_only`, with `peer_static`; nothing
  // otherwise. A peer heard at another address says nothing of the one dialled.
  std::optional<uint64_t> heard_while_dialling(uint64_t peer, const std::array<uint8_t, 32>& peer_static,
                                               const wire::PeerAddr& dialled, std::optional<uint64_t> at_start,
                                               uint64_t receipts_at_start, bool answered_only = false);
  static const NodeTables* tables_of(const MeshNode* node) noexcept { return node ? node->tables_.get() : nullptr; }

  const std::shared_ptr<const identity::EntityKeypair> identity_;
  const std::shared_ptr<NodeTables> tables_;
  const std::shared_ptr<adapter::Transport> transport_;
  const std::shared_ptr<adapter::Router> router_;
  const std::shared_ptr<adapter::SendQueueSlot> send_queue_;
  const std::shared_ptr<const wire::StaticKeypair> noise_static_;
  const std::shared_ptr<fold::FoldStores> fold_stores_;
  const std::shared_ptr<FoldRegistry> fold_registry_;
  const std::weak_ptr<const void> fold_sweepers_;
  const std::shared_ptr<subnet::SubnetFloorStore> floor_store_;
  const std::array<uint8_t, 32> sensing_owner_root_;
  const uint64_t instance_;
  const RouteRecordBroadcast status_broadcast_;
  std::atomic<bool> started_{false};
  LoopStandIns stand_ins_;  // set before start only
  std::function<void(uint64_t)> own_dial_seam_;  // set before the node dials only
};

// Sends `events` on the stream (see stream_send.hpp); `events` must stay alive until it completes.
inline asio::awaitable<Status<StreamSendError>> send_on_stream(const MeshNode& node, StreamHandle handle,
                                                               wire::EventList events, uint64_t retries) {
  return send_on_stream(node.stream_context(), std::move(handle), events, retries);
}

}  // namespace qel::mesh
