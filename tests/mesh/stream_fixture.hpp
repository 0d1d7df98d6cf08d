#pragma once
// Two ends of one session for the stream tests, without nodes: side A (node kNodeA) and side B
// (node kNodeB) each hold the other in a session table of their own, under one manual clock.
// Packets built on one side open on the other.

#include "src/adapter/qel/mesh/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/session_tables.hpp"
#include "src/adapter/qel/mesh/stream_receive.hpp"
#include "src/adapter/qel/mesh/stream_tables.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh::test {

inline constexpr uint64_t kNodeA = 0xA1A1;
inline constexpr uint64_t kNodeB = 0xB2B2;

// One side: its session with the peer and its tables.
struct StreamSide {
  std::shared_ptr<wire::PeerSession> session;
  SessionTables sessions = SessionTables::create();
  BlockedAddrSet blocked;
  StreamTables streams = StreamTables::create();

  StreamReceiveRefs refs(const Clock& clock) {
    return StreamReceiveRefs{*sessions.table, *sessions.address_index, blocked, *streams.grants, clock};
  }
};

struct StreamPair {
  ManualClock clock;
  qel::test::SessionPair keys = qel::test::make_session_pair(0x5EED'0001, 9);
  wire::PeerAddr addr_a = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 4100));  // A as B sees it
  wire::PeerAddr addr_b = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 4200));  // B as A sees it
  StreamSide a;
  StreamSide b;

  explicit StreamPair(bool reliable_receive_streams = false) {
    const uint64_t now = unix_nanos(clock.wall());
    a.session = std::make_shared<wire::PeerSession>(keys.a, addr_b, 4, reliable_receive_streams, now, clock);
    b.session = std::make_shared<wire::PeerSession>(keys.b, addr_a, 4, reliable_receive_streams, now, clock);
    install(a, kNodeB, addr_b);
    install(b, kNodeA, addr_a);
  }

  static void install(StreamSide& side, uint64_t peer, const wire::PeerAddr& addr) {
    side.sessions.table->insert_or_assign(
        peer, SessionTableEntry{SessionRoute::direct(addr), side.session, peer, {}, 0});
    side.sessions.session_ids->insert_or_assign(side.session->session_id(), peer);
    side.sessions.address_index->insert_or_assign(addr, peer);
  }

  // B's receive check of a packet from A.
  StreamReceiveOutcome receive(const wire::PacketHeader& h, uint64_t size = 1084, bool charge = true) {
    return stream_receive_check(h, size, charge, b.session, b.refs(clock));
  }
};

inline wire::PacketHeader stream_header(uint64_t stream_id, uint64_t sequence, uint8_t flags,
                                        uint16_t subprotocol = 0) {
  wire::PacketHeader h;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.flags = flags;
  h.subprotocol = subprotocol;
  return h;
}

}  // namespace qel::mesh::test
