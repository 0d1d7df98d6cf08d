#pragma once
// The single-message send paths: one sealed packet carrying one event (the payload) to a peer, on
// the peer's session, on the stream whose id the caller gives (the subprotocol id for
// `send_subprotocol`), with the stream's next sequence number. They differ in how the peer is
// found and how the send is carried out:
//   - `MeshNode::send_subprotocol` (node id) and `MeshNode::send_subprotocol_to_addr` (a socket
//     address the address index maps to a peer): built at the call, awaited under the datagram
//     deadline, the result reported (send_paths.cpp holds their bodies: `send_subprotocol` below);
//   - `build_packet_to_node` (node id, through its address): builds only, for the send queue
//     (`MeshNode::queue_datagram`) or `spawn_send_to_node`;
//   - `spawn_send_to_node`: builds and sends from a task of its own; nobody waits;
//   - `resend_datagrams_task`: prebuilt datagrams sent again one by one.
//
// Credit: `send_subprotocol` charges the stream without waiting (`send_credit_charge`: the payload,
// its 4-byte length prefix, the header and the tag, for the accounted control ids other than the
// stream-control ones; nothing for any other id): what credit there is, the rest as debt. The
// charge and the sequence number are given back when the send fails (the number only when no
// later one was taken). `build_packet_to_node` charges nothing; its reservation is given back the
// same way when the packet is dropped unsent.
//
// Routes: a session whose entry is relayed and whose address is of the relay form is sent to
// routed, with an 18-byte route header in front (TTL 8, hop count 0, flags 0, this node's id's low
// 32 bits, the peer's node id); every other one directly.
//
// Failures: no session with the peer is the connection error "unknown peer"; a peer address in
// the node's blocked-address set is the connection error "peer address blocked" (nothing is sent,
// nothing charged); transport failures are the transport's errors. A payload longer than
// `kMaxSingleEvent` is refused first with `payload_too_large_error` (nothing charged, nothing
// sealed); `build_packet_to_node` builds nothing for one. Only `seal_one`, whose callers check the
// size, treats it as a broken contract (fatal, as for the packet builder).
//
// Thread-safety: any thread; the synchronous part locks one table shard at a time. The awaitable
// parts run on tasks of the node's runtime.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/streams/send_tables.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/reliability/stream_table.hpp"
#include "wire/src/result.hpp"
#include "wire/src/route.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

struct NodeTables;

inline constexpr uint8_t kRoutedSendTtl = 8;

// The stream credit a single message of `payload_len` bytes on `subprotocol` is charged.
uint32_t send_credit_charge(uint16_t subprotocol, size_t payload_len) noexcept;

// One packet whose only event is `payload` (at most `kMaxSingleEvent` bytes), sealed on
// `session`'s pool with the given stream, sequence number and subprotocol.
wire::SharedBytes seal_one(wire::PeerSession& session, uint64_t stream_id, uint64_t sequence, uint16_t subprotocol,
                           std::span<const uint8_t> payload);

// "fatal error: payload too large: {size} bytes (max 8104)": a single message that no packet can
// carry; the send is refused before anything is charged or sealed.
adapter::AdapterError payload_too_large_error(size_t size);
// "connection error: unknown peer" and "connection error: peer address blocked".
adapter::AdapterError unknown_peer_error();
adapter::AdapterError peer_blocked_error();
bool is_peer_blocked_error(const adapter::AdapterError& e) noexcept;

// How a session entry's peer is sent to.
struct RouteDescriptor {
  bool routed = false;
  uint64_t destination = 0;  // the peer's node id
  uint8_t ttl = kRoutedSendTtl;
  uint32_t source = 0;       // the low 32 bits of this node's id

  static RouteDescriptor of(const SessionTableEntry& entry, uint64_t self) noexcept;
  wire::RouteHeader header() const noexcept;
  friend bool operator==(const RouteDescriptor&, const RouteDescriptor&) = default;
};

// The datagram as it leaves for `route`: routed, a copy behind the route header; else itself.
wire::SharedBytes framed_for(const RouteDescriptor& route, wire::SharedBytes datagram);

// The tables the send paths find peers in, and this node's id.
struct SendRefs {
  const SessionTable& sessions;
  const AddressIndex& address_index;
  const AddressBook& book;
  const BlockedAddrSet& blocked;
  uint64_t self = 0;

  static SendRefs of(const NodeTables& tables) noexcept;
};

// A sealed packet built for a peer and not sent yet. Dropping it unsent gives its stream sequence
// number back (when no later one was taken); disarm `reservation` once the datagram went out.
struct PreparedPacket {
  wire::SharedBytes datagram;
  wire::PeerAddr to;
  std::shared_ptr<wire::PeerSession> session;
  uint64_t stream_id = 0;
  wire::ReservationGuard reservation;  // incarnation, sequence number and charge (0)

  uint64_t sequence() const noexcept { return reservation.first_sequence(); }
  uint64_t incarnation() const noexcept { return reservation.generation(); }
};

// Builds one packet to `destination`. Its address is its session's, else the address book's best;
// the packet goes on the session of the node the address index maps that address to (normally the
// destination). Nothing when the payload is longer than `kMaxSingleEvent`, there is no address,
// the address is blocked, it maps to no node or to this node itself, or that node has no session.
std::optional<PreparedPacket> build_packet_to_node(const SendRefs& refs, uint64_t destination, uint64_t stream_id,
                                                   uint16_t subprotocol, std::span<const uint8_t> payload);

// `build_packet_to_node`, then a task spawned on the calling thread's runtime sends the datagram
// with `Transport::send_to` (no route header, no deadline of its own); a failure gives the
// reservation back and is not reported. The task's handle (empty when nothing was built); dropping
// it leaves the task running.
runtime::JoinHandle<void> spawn_send_to_node(std::shared_ptr<adapter::Transport> transport, const SendRefs& refs,
                                             uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                             std::span<const uint8_t> payload);

// Sends `datagrams` to `to` in order (each behind the route header when `route` is routed), each
// awaited; every success adds one to `counters.retransmissions`; failures are skipped.
asio::awaitable<void> resend_datagrams_task(RouteDescriptor route, wire::PeerAddr to,
                                            std::shared_ptr<adapter::Transport> transport,
                                            std::vector<wire::SharedBytes> datagrams,
                                            std::shared_ptr<SendPathCounters> counters);

// The body of `MeshNode::send_subprotocol`: finds the peer's session, charges and numbers the
// stream and seals the packet before it returns (the payload is read only during the call), and
// yields the awaitable send. Dropping the awaitable unawaited gives the charge and number back.
asio::awaitable<Status<adapter::AdapterError>> send_subprotocol(const SendRefs& refs,
                                                                std::shared_ptr<adapter::Transport> transport,
                                                                uint64_t peer, uint16_t subprotocol,
                                                                std::span<const uint8_t> payload);

// One message as a packet of its own on `session`, on the stream named by its subprotocol, sent to
// `to` as it is (no route header): charged, numbered and sealed before the call returns (the
// payload is read only during the call); the awaitable sends it, and a failed send, or dropping
// the awaitable unawaited, gives the charge and number back. A payload over `kMaxSingleEvent` is
// refused with EMSGSIZE before anything is charged.
asio::awaitable<Result<size_t, adapter::IoError>> send_single_event(wire::PeerSession& session,
                                                                     std::shared_ptr<adapter::Transport> transport,
                                                                     uint16_t subprotocol,
                                                                     std::span<const uint8_t> payload,
                                                                     wire::PeerAddr to);

// The same to the node whose session is at `addr` (a direct address); "unknown peer" when none is.
asio::awaitable<Status<adapter::AdapterError>> send_subprotocol_to_addr(const SendRefs& refs,
                                                                        std::shared_ptr<adapter::Transport> transport,
                                                                        const wire::SocketAddr& addr,
                                                                        uint16_t subprotocol,
                                                                        std::span<const uint8_t> payload);

}  // namespace qel::mesh
