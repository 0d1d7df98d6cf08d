#pragma once
// Two ends of one session for the stream tests, without nodes: side A (node kNodeA) and side B
// (node kNodeB) each hold the other in a session table of their own, under one manual clock.
// Packets built on one side open on the other.

#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/peer_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh::test {

inline constexpr uint64_t kNodeA = 0xA1A1;
inline constexpr uint64_t kNodeB = 0xB2B2;

// One side: its session with the peer and its tables.
struct StreamSide {
  std::shared_ptr<wire::PeerSession> session;
  SessionTables sessions = SessionTables::create();
  std::shared_ptr<BlockedAddrSet> blocked = std::make_shared<BlockedAddrSet>();
  StreamTables streams = StreamTables::create();
  std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags =
      std::make_shared<runtime::SwapSlot<const PeerTagLookup>>();

  StreamReceiveRefs refs(const Clock& clock) {
    return StreamReceiveRefs{*sessions.table,  *sessions.address_index, *sessions.session_ids, *blocked,
                             *streams.grants, clock,                   UINT64_MAX};
  }
};

// Records every control datagram instead of sending it; fails sends while `failing` is set.
struct RecordingSender final : ControlSender {
  struct Sent {
    std::vector<uint8_t> datagram;
    wire::PeerAddr to;
  };
  asio::awaitable<bool> send(wire::SharedBytes datagram, wire::PeerAddr to) override {
    std::lock_guard lock(mu);
    if (failing) co_return false;
    sent.push_back(Sent{std::vector<uint8_t>(datagram.span().begin(), datagram.span().end()), to});
    co_return true;
  }
  std::vector<Sent> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  size_t size() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  std::vector<Sent> sent;
  bool failing = false;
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

  // What a side's control tasks run on, sending into `sender`.
  StreamControlContext control(StreamSide& side, uint64_t node_id, std::shared_ptr<ControlSender> sender) {
    return StreamControlContext{
        .node_id = node_id,
        .clock = &clock,
        .sessions = side.sessions,
        .blocked = side.blocked,
        .streams = side.streams,
        .peer_tags = side.peer_tags,
        .sender = std::move(sender),
        .use_ack_ranges = true,
        .shutdown = {},
    };
  }

  // B's receive check of a packet from A.
  ReceiveOutcome receive(const wire::PacketHeader& h, uint64_t size = 1084, bool charge = true) {
    return stream_receive_check(h, size, charge, b.session, b.refs(clock));
  }
};

// Where held packets in these tests came from.
inline const wire::PeerAddr kFrom = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9));

inline wire::PacketHeader stream_header(uint64_t stream_id, uint64_t sequence, uint8_t flags,
                                        uint16_t subprotocol = 0) {
  wire::PacketHeader h;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.flags = flags;
  h.subprotocol = subprotocol;
  return h;
}

// A stream of side A with `n` reliable packets in flight (sequences 0 .. n-1), sent through the
// same path as the sender: one event each, kept as its clear payload.
inline std::shared_ptr<wire::StreamEntry> sent_stream(StreamPair& p, uint64_t id, uint64_t n, uint32_t window = 65536) {
  wire::StreamTable& t = p.a.session->streams();
  t.open_stream_entry(id, true, 1, window);
  auto e = t.find_stream(id);
  for (uint64_t s = 0; s < n; ++s) {
    auto r = wire::reserve_stream_credit(p.a.session->streams_ptr(), id, p.a.session->session_id(), e->generation(),
                                         1000, 1, true);
    EXPECT_TRUE(r.ok());
    r->guard.disarm();
    const std::string text = "packet " + std::to_string(s);
    const std::span<const uint8_t> ev(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    wire::SharedBytes payload = wire::SharedBytes::allocate(4 + ev.size());
    wire::encode_events(std::span<const std::span<const uint8_t>>(&ev, 1), payload.mutable_span());
    e->with_mode([&](wire::ReliabilityMode& m) {
      m.on_send(wire::SentPacket{r->first_sequence, id, payload, 1, wire::FLAG_RELIABLE});
    });
  }
  return e;
}

}  // namespace qel::mesh::test
