#pragma once
// The node's receive-path tables: the relay servers whose datagrams are unwrapped, the handshake
// inboxes and punch waiters of parties that wait for a packet from an address, the handlers the
// receive path hands sealed packets to, and its counters.
//
// The handlers are the seams to the session layer: `complete_handshake` gets every routed
// handshake packet addressed to this node, `standby_heard` every heartbeat of a peer's stand-by
// session that passed authentication, `accept_data_packet` every sealed data packet matched to
// its session (a stand-by's too), and the inbound handlers the messages of each subprotocol branch (see
// inbound_branches.hpp). Install them before the node starts (its receive loops copy them when
// they are spawned). Until a handshake handler is installed, handshakes are dropped; without a
// data-packet handler, data packets go to the node's own acceptance and dispatch
// (packet_acceptance.hpp), which hands each branch's messages to its inbound handler, if any.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/mesh/packet/handshake_inbox.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/packet/punch_waiters.hpp"
#include "src/adapter/qel/mesh/routing/relay_demux.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/route.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::mesh {

// Both seams get the packet context every inbound handler gets (inbound_branches.hpp); anything
// else they use they capture when the node installs them.
class HandshakeHandler {
 public:
  virtual ~HandshakeHandler() = default;
  // A handshake packet that came routed to this node from `source`.
  virtual void complete_handshake(wire::ParsedPacket packet, const wire::RouteHeader& route,
                                  const wire::PeerAddr& source, const PacketContext& packet_ctx) = 0;
  // A packet (or, `heartbeat`, a heartbeat) of `peer`'s stand-by session `session_id`
  // (core/standby_sessions.hpp) passed authentication. Nothing by default.
  virtual void standby_heard(uint64_t peer, uint64_t session_id, bool heartbeat, const PacketContext& packet_ctx) {
    (void)peer;
    (void)session_id;
    (void)heartbeat;
    (void)packet_ctx;
  }
};

class DataPacketHandler {
 public:
  virtual ~DataPacketHandler() = default;
  // A sealed data packet of `peer`'s current session (its session id matched the header's).
  virtual void accept_data_packet(wire::ParsedPacket packet, uint64_t peer,
                                  const std::shared_ptr<wire::PeerSession>& session,
                                  const PacketContext& packet_ctx) = 0;
};

struct ReceiveHandlers {
  std::shared_ptr<HandshakeHandler> handshake;  // null: dropped
  std::shared_ptr<DataPacketHandler> data;      // null: the node's own acceptance and dispatch
  InboundHandlers inbound;                      // the dispatcher's branches and stream accounting
};

struct ReceiveCounters {
  std::atomic<uint64_t> routed_from_non_peers{0};  // routed datagrams refused for forwarding
  // Datagrams dropped unread for having waited in the socket past their limit (stale_datagram.hpp).
  std::atomic<uint64_t> stale{0};
  // Data packets of a session dropped by acceptance, by reason (closed session, length mismatch,
  // failed authentication, replayed counter).
  std::array<std::atomic<uint64_t>, wire::kDataPacketDropKinds> data_drops{};
  // Streams the release of held packets looked up (packet_acceptance.hpp): after a packet of a
  // session that holds any, its own stream and the streams a restart record moved, nothing else.
  std::atomic<uint64_t> release_lookups{0};

  void count_data_drop(wire::DataPacketDrop why) noexcept {
    data_drops[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t data_drop_count(wire::DataPacketDrop why) const noexcept {
    return data_drops[static_cast<size_t>(why)].load(std::memory_order_relaxed);
  }
};

class ReceiveHandlerSlot {
 public:
  void install(ReceiveHandlers h) {
    wire::MutexLock lock(mu_);
    handlers_ = std::move(h);
  }
  // Replaces the handshake handler only.
  void set_handshake(std::shared_ptr<HandshakeHandler> h) {
    wire::MutexLock lock(mu_);
    handlers_.handshake = std::move(h);
  }
  // Puts one branch's handler in place, leaving the other handlers as they are.
  void install_inbound(InboundBranch branch, std::shared_ptr<InboundHandler> handler) {
    wire::MutexLock lock(mu_);
    handlers_.inbound[branch] = std::move(handler);
  }
  void install_accounting(std::shared_ptr<StreamReceiveAccounting> accounting) {
    wire::MutexLock lock(mu_);
    handlers_.inbound.accounting = std::move(accounting);
  }
  ReceiveHandlers get() const {
    wire::MutexLock lock(mu_);
    return handlers_;
  }

 private:
  mutable wire::Mutex mu_;
  ReceiveHandlers handlers_ QEL_GUARDED_BY(mu_);
};

struct ReceiveTables {
  std::shared_ptr<RelayServerTable> relays;
  std::shared_ptr<HandshakeInboxTable> inboxes;
  std::shared_ptr<PunchWaiterTable> punch_waiters;
  std::shared_ptr<ReceiveHandlerSlot> handlers;
  std::shared_ptr<ReceiveCounters> counters;

  // Every table empty, no handler installed.
  static ReceiveTables create();
};

}  // namespace qel::mesh
