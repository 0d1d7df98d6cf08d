/*
 * Seals one payload per datagram on a peer session and sends it. `charge_stream_credit` supplies
 * the sequence number and a reservation guard, `seal_one` builds the packet, and `framed_for`
 * prepends a route header for relayed entries. Each sender disarms the guard only after the
 * transport reports success. Callers reach a peer by node id, by socket address, or by the address
 * a destination resolves to. Early refusals come back through `ready` and `io_ready`, which are
 * awaitables of an already known result.
 */
#include "src/adapter/qel/mesh/streams/send_paths.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/packet_builder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qel::mesh {

namespace {

// `is_peer_blocked_error` recognises the blocked error by comparing its message with this text.
constexpr std::string_view kUnknownPeer = "unknown peer";
constexpr std::string_view kPeerBlocked = "peer address blocked";

// Lets the non-coroutine senders return an early result through the same awaitable type as a real
// send.
asio::awaitable<Status<adapter::AdapterError>> ready(Status<adapter::AdapterError> result) { co_return result; }

// Sends through `send_datagram_with_deadline` and passes its failure on as the returned
// `AdapterError`; only a success keeps the reservation as spent.
asio::awaitable<Status<adapter::AdapterError>> send_prepared(std::shared_ptr<adapter::Transport> transport,
                                                             wire::PeerAddr to, wire::SharedBytes datagram,
                                                             wire::ReservationGuard reservation) {
  auto sent = co_await adapter::send_datagram_with_deadline(std::move(transport), to, std::move(datagram));
  if (!sent) co_return std::move(sent).error();  // the reservation goes back as the frame ends
  reservation.disarm();
  co_return Unit{};
}

asio::awaitable<Result<size_t, adapter::IoError>> io_ready(Result<size_t, adapter::IoError> result) {
  co_return result;
}

// Uses a plain `send_to`, and the byte count or error is passed through to the caller unchanged.
asio::awaitable<Result<size_t, adapter::IoError>> send_reserved(std::shared_ptr<adapter::Transport> transport,
                                                                 wire::PeerAddr to, wire::SharedBytes datagram,
                                                                 wire::ReservationGuard reservation) {
  auto sent = co_await transport->send_to(std::move(datagram), std::move(to));
  if (sent) reservation.disarm();  // on failure the reservation goes back as the frame ends
  co_return sent;
}

// Runs detached under `runtime::spawn`; the send's result is dropped, and only a success keeps the
// reservation.
asio::awaitable<void> send_spawned(std::shared_ptr<adapter::Transport> transport, PreparedPacket packet) {
  auto sent = co_await transport->send_to(std::move(packet.datagram), packet.to);
  if (sent) packet.reservation.disarm();
}

}  // namespace

wire::SharedBytes seal_one(wire::PeerSession& session, uint64_t stream_id, uint64_t sequence, uint16_t subprotocol,
                           std::span<const uint8_t> payload) {
  // The senders here check the size first, so an oversized payload reaching this point is a
  // program error rather than a refusal.
  if (payload.size() > kMaxSingleEvent) {
    bug("single-message send of {} bytes on subprotocol {:#06x}; the largest is {} bytes", payload.size(),
        subprotocol, kMaxSingleEvent);
  }
  // One payload is one event: the packet is built from a single-element event list under the given
  // stream id and sequence.
  const std::span<const uint8_t> events[1] = {payload};
  wire::PooledBuilder builder = session.pool().acquire();
  return wire::PacketBuilder::build_subprotocol(builder, stream_id, sequence, events, 0, subprotocol);
}

uint32_t send_credit_charge(uint16_t subprotocol, size_t payload_len) noexcept {
  // Ids that are not accounted, and stream control ids, cost nothing; the rest cost the payload
  // plus 88 bytes, so a 100-byte payload charges 188.
  if (!is_accounted_control_id(subprotocol) || is_stream_control_id(subprotocol)) return 0;
  constexpr uint64_t kPerMessage = 4 + kSealOverhead;  // 88
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t len = payload_len;
  // Saturates instead of wrapping: any payload of 4294967207 bytes or more charges 4294967295.
  return static_cast<uint32_t>(len >= kMax - kPerMessage ? kMax : len + kPerMessage);
}

adapter::AdapterError payload_too_large_error(size_t size) {
  return adapter::AdapterError::fatal(fmt::format("payload too large: {} bytes (max {})", size, kMaxSingleEvent));
}

adapter::AdapterError unknown_peer_error() { return adapter::AdapterError::connection(std::string(kUnknownPeer)); }

adapter::AdapterError peer_blocked_error() { return adapter::AdapterError::connection(std::string(kPeerBlocked)); }

bool is_peer_blocked_error(const adapter::AdapterError& e) noexcept {
  // Matches on both kind and message, so a connection error with other text is not taken for a
  // block.
  return e.kind == adapter::AdapterError::Kind::Connection && e.message == kPeerBlocked;
}

RouteDescriptor RouteDescriptor::of(const SessionTableEntry& entry, uint64_t self) noexcept {
  // Routed only when the entry's route is relayed and its address is a relay address; the source
  // field keeps the low 32 bits of `self`.
  return RouteDescriptor{entry.route.is_relayed() && entry.route.addr.is_relay(), entry.node_id, kRoutedSendTtl,
                         static_cast<uint32_t>(self)};
}

wire::RouteHeader RouteDescriptor::header() const noexcept {
  return wire::RouteHeader{ttl, 0, 0, 0, source, destination};
}

wire::SharedBytes framed_for(const RouteDescriptor& route, wire::SharedBytes datagram) {
  // An unrouted datagram passes through unchanged. A routed one is copied into a new buffer behind
  // the encoded header, so an empty datagram yields the header alone.
  if (!route.routed) return datagram;
  wire::SharedBytes out = wire::SharedBytes::allocate(wire::kRouteHeaderLen + datagram.size());
  std::span<uint8_t> bytes = out.mutable_span();
  route.header().encode(bytes.first<wire::kRouteHeaderLen>());
  if (!datagram.empty()) std::memcpy(bytes.data() + wire::kRouteHeaderLen, datagram.data(), datagram.size());
  return out;
}

std::optional<PreparedPacket> build_packet_to_node(const SendRefs& refs, uint64_t destination, uint64_t stream_id,
                                                   uint16_t subprotocol, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxSingleEvent) return std::nullopt;
  // The address comes from `destination`'s session if it has one, else from the address book's
  // best address for it.
  std::optional<wire::PeerAddr> to;
  refs.sessions.with_read(destination, [&](const SessionTableEntry& e) { to = e.route.addr; });
  if (!to) to = refs.book.best_addr(destination);
  if (!to || refs.blocked.contains(*to)) return std::nullopt;
  // The session used is that of the node the address index maps the address to, which need not be
  // `destination`; an address of this node itself is refused.
  const auto node = refs.address_index.get(*to);
  if (!node || *node == refs.self) return std::nullopt;
  std::shared_ptr<wire::PeerSession> session;
  refs.sessions.with_read(*node, [&](const SessionTableEntry& e) { session = e.session; });
  if (!session) return std::nullopt;
  // Charges no credit and only claims the next sequence number on `stream_id`; the guard travels
  // in the packet until a successful send disarms it.
  wire::StreamReservation claim = wire::charge_stream_credit(session->streams_ptr(), stream_id, 0);
  wire::SharedBytes datagram = seal_one(*session, stream_id, claim.first_sequence, subprotocol, payload);
  return PreparedPacket{std::move(datagram), *to, std::move(session), stream_id, std::move(claim.guard)};
}

runtime::JoinHandle<void> spawn_send_to_node(std::shared_ptr<adapter::Transport> transport, const SendRefs& refs,
                                             uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                             std::span<const uint8_t> payload) {
  auto packet = build_packet_to_node(refs, destination, stream_id, subprotocol, payload);
  // When nothing can be built, an empty handle is returned and no task is spawned.
  if (!packet) return {};
  return runtime::spawn(send_spawned(std::move(transport), std::move(*packet)));
}

asio::awaitable<void> resend_datagrams_task(RouteDescriptor route, wire::PeerAddr to,
                                            std::shared_ptr<adapter::Transport> transport,
                                            std::vector<wire::SharedBytes> datagrams,
                                            std::shared_ptr<SendPathCounters> counters) {
  // Each datagram is framed and sent in turn; failures are skipped, only successes count as
  // retransmissions, and no reservation is involved.
  for (wire::SharedBytes& datagram : datagrams) {
    auto sent = co_await transport->send_to(framed_for(route, std::move(datagram)), to);
    if (sent) counters->retransmissions.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<Status<adapter::AdapterError>> send_subprotocol(const SendRefs& refs,
                                                                std::shared_ptr<adapter::Transport> transport,
                                                                uint64_t peer, uint16_t subprotocol,
                                                                std::span<const uint8_t> payload) {
  // Checked before anything is charged: the payload may be a reply a peer's request made large.
  if (payload.size() > kMaxSingleEvent) return ready(payload_too_large_error(payload.size()));
  // This function is not a coroutine. The entry is a local copy and `payload` is sealed before
  // returning, so neither has to outlive the returned awaitable.
  std::optional<SessionTableEntry> entry = refs.sessions.get(peer);
  if (!entry) return ready(unknown_peer_error());
  if (refs.blocked.contains(entry->route.addr)) return ready(peer_blocked_error());
  wire::PeerSession& session = *entry->session;
  wire::StreamReservation claim =
      wire::charge_stream_credit(session.streams_ptr(), subprotocol, send_credit_charge(subprotocol, payload.size()));
  // The subprotocol id doubles as the stream id, so each subprotocol numbers its messages on its
  // own stream.
  wire::SharedBytes datagram = seal_one(session, subprotocol, claim.first_sequence, subprotocol, payload);
  datagram = framed_for(RouteDescriptor::of(*entry, refs.self), std::move(datagram));
  return send_prepared(std::move(transport), entry->route.addr, std::move(datagram), std::move(claim.guard));
}

asio::awaitable<Result<size_t, adapter::IoError>> send_single_event(wire::PeerSession& session,
                                                                     std::shared_ptr<adapter::Transport> transport,
                                                                     uint16_t subprotocol,
                                                                     std::span<const uint8_t> payload,
                                                                     wire::PeerAddr to) {
  // An oversized payload is refused with EMSGSIZE before any credit is charged.
  if (payload.size() > kMaxSingleEvent) return io_ready(Err{adapter::IoError::os(EMSGSIZE)});
  wire::StreamReservation claim =
      wire::charge_stream_credit(session.streams_ptr(), subprotocol, send_credit_charge(subprotocol, payload.size()));
  wire::SharedBytes datagram = seal_one(session, subprotocol, claim.first_sequence, subprotocol, payload);
  // No route framing here: the datagram goes to `to` as given, and `session` is used only before
  // this returns.
  return send_reserved(std::move(transport), std::move(to), std::move(datagram), std::move(claim.guard));
}

asio::awaitable<Status<adapter::AdapterError>> send_subprotocol_to_addr(const SendRefs& refs,
                                                                        std::shared_ptr<adapter::Transport> transport,
                                                                        const wire::SocketAddr& addr,
                                                                        uint16_t subprotocol,
                                                                        std::span<const uint8_t> payload) {
  // Only a direct address is looked up; `send_subprotocol` then checks the block list against the
  // found session's own route address.
  const auto peer = refs.address_index.get(wire::PeerAddr::direct(addr));
  if (!peer) return ready(unknown_peer_error());
  return send_subprotocol(refs, std::move(transport), *peer, subprotocol, payload);
}

}  // namespace qel::mesh
