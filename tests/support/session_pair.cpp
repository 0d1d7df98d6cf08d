/*
 * Builds two mirrored sets of session keys without a handshake, and opens captured datagrams with
 * one side's keys. It strips an optional route header, then parses, decrypts and splits the
 * payload into length-prefixed events.
 */
#include "tests/support/session_pair.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>

namespace qel::test {

inline namespace QEL_TEST_LOCAL {

// Each byte is seed*31 + role*7 + i, taken mod 256. For example, seed 1, role 2, byte 0 gives 45.
// Keys of different roles differ at every byte.
wire::SessionKey key(uint8_t seed, uint8_t role) {
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(seed * 31 + role * 7 + i);
  return wire::SessionKey(std::span<const uint8_t, 32>(raw));
}

}  // namespace

SessionPair make_session_pair(uint64_t session_id, uint8_t seed) {
  SessionPair p;
  p.a.send_key = key(seed, 1);
  p.a.receive_key = key(seed, 2);
  p.a.route_hop_send_key = key(seed, 3);
  p.a.route_hop_receive_key = key(seed, 4);
  // Crossing the keys means what `a` seals with its send key, `b` opens with its receive key, and
  // the reverse.
  p.b.send_key = p.a.receive_key;
  p.b.receive_key = p.a.send_key;
  p.b.route_hop_send_key = p.a.route_hop_receive_key;
  p.b.route_hop_receive_key = p.a.route_hop_send_key;
  p.a.session_id = p.b.session_id = session_id;
  p.a.handshake_hash.fill(seed);
  p.b.handshake_hash.fill(seed);
  // Only `a` gets a remote_static, filled with seed + 1. `b` keeps its default.
  p.a.remote_static.fill(static_cast<uint8_t>(seed + 1));
  return p;
}

std::optional<OpenedPacket> open_captured(std::span<const uint8_t> datagram, const wire::SessionKeys& receiver) {
  OpenedPacket out;
  // A datagram whose first two little-endian bytes equal the route magic carries a route header.
  // The inner packet starts kRouteHeaderLen bytes later.
  if (datagram.size() >= 2 && wire::load_le<uint16_t>(datagram.data()) == wire::kRouteMagic) {
    out.route = wire::RouteHeader::parse(datagram);
    if (!out.route) return std::nullopt;
    datagram = datagram.subspan(wire::kRouteHeaderLen);
  }
  auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(datagram),
                                          wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 0)));
  if (!parsed) return std::nullopt;
  out.header = parsed->header();
  const wire::PacketAad aad = wire::packet_aad(parsed->header_bytes);
  // The packet is opened with the receiver's receive key, the folded session id and the header's
  // counter, and the header bytes serve as AAD.
  auto plain = wire::open_packet(receiver.receive_key.span(), wire::session_fold(receiver.session_id),
                                 out.header.counter, aad, parsed->payload);
  if (!plain) return std::nullopt;
  std::span<const uint8_t> p = plain->span();
  // Each event has a 4-byte little-endian length in front. For example, 02 00 00 00 AA BB yields
  // one event, AA BB.
  while (p.size() >= 4) {
    const uint32_t len = wire::load_le<uint32_t>(p.data());
    // Comparing against size - 4 avoids the overflow that 4 + len could give.
    if (len > p.size() - 4) return std::nullopt;
    out.events.emplace_back(p.begin() + 4, p.begin() + 4 + len);
    p = p.subspan(4 + len);
  }
  // One to three bytes left over fail the whole packet.
  if (!p.empty()) return std::nullopt;
  return out;
}

}  // namespace qel::test
