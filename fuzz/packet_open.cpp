// A received datagram through the session receive path: parse the header, then the data-packet
// and heartbeat checks of a session with fixed keys. Nothing may crash; a refused datagram leaves
// the session's stamps alone.

#include "wire/src/packet.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using namespace qel::wire;

PeerSession& session() {
  static PeerSession* s = [] {
    SessionKeys keys;
    keys.session_id = 0x0123456789ABCDEFULL;
    return new PeerSession(keys, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), 1, false, 1);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const PeerAddr from = PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 2));
  auto parsed = PacketHeader::parse(SharedBytes::copy_of({data, size}), from);
  if (!parsed) return 0;
  if (parsed->payload.size() != size - kHeaderLen) __builtin_trap();
  const PacketHeader h = parsed->header();
  if (h.payload_len > kMaxPayloadLen || h.event_count > MAX_EVENTS_PER_PACKET) __builtin_trap();
  PeerSession& s = session();
  const uint64_t before = s.last_receive_ns();
  const bool heartbeat = accept_heartbeat(s, *parsed, before + 1);
  auto plain = accept_data_packet(s, std::move(*parsed), before + 1);
  if (!heartbeat && !plain && s.last_receive_ns() != before) __builtin_trap();
  if (plain && plain->size() + kPacketTagLen != size - kHeaderLen) __builtin_trap();
  return 0;
}
