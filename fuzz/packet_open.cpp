// Received datagrams through the session receive path, in two modes chosen by the first byte.
//
// Even: the rest is one datagram: parse the header, then the data-packet and heartbeat checks of
// a session with fixed keys. Nothing may crash; a refused datagram leaves the session's stamps
// alone.
//
// Odd: the rest is a script of datagrams between two ends of a session with fixed test keys
// (fuzz/support/transport_script.hpp): packets built or sealed by hand with fuzz-chosen headers
// and plaintexts, heartbeats, replays and altered copies, so acceptance, the replay window and
// event splitting run on fuzz-chosen values behind the tag.

#include "fuzz/support/transport_script.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"

#include <cstddef>
#include <cstdint>

inline namespace QEL_TEST_LOCAL {

using namespace qel::wire;

PeerSession& session() {
  static PeerSession* s = [] {
    SessionKeys keys;
    keys.session_id = 0x0123456789ABCDEFULL;
    return new PeerSession(keys, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), 1, false, 1);
  }();
  return *s;
}

void check_datagram(const uint8_t* data, std::size_t size) {
  const PeerAddr from = PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 2));
  auto parsed = PacketHeader::parse(SharedBytes::copy_of({data, size}), from);
  if (!parsed) return;
  if (parsed->payload.size() != size - kHeaderLen) __builtin_trap();
  const PacketHeader h = parsed->header();
  if (h.payload_len > kMaxPayloadLen || h.event_count > MAX_EVENTS_PER_PACKET) __builtin_trap();
  PeerSession& s = session();
  const uint64_t before = s.last_receive_ns();
  const bool heartbeat = accept_heartbeat(s, *parsed, before + 1);
  auto plain = accept_data_packet(s, std::move(*parsed), before + 1);
  if (!heartbeat && !plain && s.last_receive_ns() != before) __builtin_trap();
  if (plain && plain->size() + kPacketTagLen != size - kHeaderLen) __builtin_trap();
}

// The two directions' keys of one session, fixed.
SessionKeys keys_of(bool initiator) {
  SessionKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.send_key.data()[i] = static_cast<uint8_t>(initiator ? 0x10 + i : 0x80 + i);
    k.receive_key.data()[i] = static_cast<uint8_t>(initiator ? 0x80 + i : 0x10 + i);
  }
  k.session_id = 0x5E55101D5E55101DULL;
  return k;
}

void check_session(const uint8_t* data, std::size_t size) {
  static const SessionKeys a = keys_of(true);
  // The sending end lives for the whole run (see transport_script.hpp); its counters only rise.
  static PeerSession* sender = new PeerSession(a, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 2)), 1, false, 1);
  PeerSession receiver(keys_of(false), PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), 1, false, 1);
  qel::fuzzing::FuzzInput in(data, size);
  qel::fuzzing::TransportScript(sender, receiver, a.send_key).run(in);
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    check_datagram(data + 1, size - 1);
  } else {
    check_session(data + 1, size - 1);
  }
  return 0;
}
