// Stream receive accounting: entries made on first sight, the peer's start, in-order holds and
// drops, the hold bound, consumed bytes and the credit grants owed to the peer.
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"

#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "tests/mesh/stream_fixture.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using test::kFrom;
using test::kNodeA;
using test::stream_header;
using test::StreamPair;
using Kind = ReceiveVerdict;
constexpr uint8_t kReliable = wire::FLAG_RELIABLE;
constexpr uint8_t kFirst = wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START;

// Reads the stream's cumulative receive point under its mode; it sits one past the last in-order
// sequence, so a start at sequence 100 reads 101.
uint64_t receive_point(wire::StreamEntry& e) {
  return e.with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
}

// Drains the side's grant queue and clears each stream's pending mark, as the control sender does
// on taking a grant; without the clear, the stream could not queue another grant (see the last
// test).
std::vector<PendingGrant> take_grants(test::StreamSide& side) {
  std::vector<PendingGrant> out;
  side.streams.grants->take(out);
  for (const PendingGrant& g : out) g.stream->clear_grant_pending();
  return out;
}

// A start-flagged first packet at sequence 100 makes the entry reliable from 100, with the receive
// point at 101 and its 1084 bytes charged against the default 65,536-byte window.
TEST(StreamReceive, AFirstPacketWithTheStartFlagMakesAReliableStreamFromItsSequence) {
  StreamPair p;
  const auto out = p.receive(stream_header(7, 100, kFirst), 1084);
  auto e = p.b.session->streams().find_stream(7);
  ASSERT_TRUE(e);
  EXPECT_EQ(out, (ReceiveOutcome{Kind::Deliver, p.b.session->session_id(), e->generation()}));
  EXPECT_TRUE(e->reliable());
  EXPECT_TRUE(e->start_from_peer());
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(100));
  EXPECT_EQ(receive_point(*e), 101u);
  EXPECT_EQ(e->highest_received(), 100u);
  EXPECT_EQ(e->bytes_consumed(), 1084u);
  EXPECT_EQ(e->credit_window(), 65536u);
  EXPECT_EQ(e->receive_accounting(), 65536u);
  const auto grants = take_grants(p.b);
  // One grant is queued, addressed to the session's peer address, for the bytes just consumed.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].stream, e);
  EXPECT_EQ(grants[0].session, p.b.session);
  EXPECT_EQ(grants[0].addr, p.addr_a);
}

// Reliability comes from the packet's reliable flag or from the node-wide option; the
// stream-option flag alone leaves the stream unreliable.
TEST(StreamReceive, WhatMakesAStreamReliable) {
  struct Case {
    const char* name;
    bool reliable_receive_streams;
    uint8_t flags;
    bool reliable;
  };
  const Case cases[] = {
      {"plain packet", false, 0, false},
      {"flag 0x01", false, kReliable, true},
      {"the node's option", true, 0, true},
      {"flag 0x80 means nothing here", false, wire::FLAG_STREAM_OPTION, false},
  };
  for (const Case& c : cases) {
    StreamPair p(c.reliable_receive_streams);
    EXPECT_EQ(p.receive(stream_header(3, 0, c.flags)).verdict, Kind::Deliver) << c.name;
    EXPECT_EQ(p.b.session->streams().find_stream(3)->reliable(), c.reliable) << c.name;
  }
  // A stream that began unreliable turns reliable at the first flagged packet, from where it stood.
  StreamPair p;
  // Sequences 0 and 1 arrive unflagged, then 2 arrives flagged: the receive point lands at 3, so
  // reliable tracking starts where the stream stood, not back at 0.
  p.receive(stream_header(3, 0, 0));
  p.receive(stream_header(3, 1, 0));
  EXPECT_EQ(p.receive(stream_header(3, 2, kReliable)).verdict, Kind::Deliver);
  auto e = p.b.session->streams().find_stream(3);
  EXPECT_TRUE(e->reliable());
  EXPECT_EQ(receive_point(*e), 3u);
}

// The start is at sequence 5; sequence 7 is held behind the gap at 6, yet its 200 bytes are
// charged at once (100 + 200 = 300). Sequence 6 fills the gap: the receive point moves to 8 and
// consumed bytes reach 700.
TEST(StreamReceive, APacketAheadOfAGapIsHeldAndEveryArrivalCountsItsBytes) {
  StreamPair p;
  ASSERT_EQ(p.receive(stream_header(9, 5, kFirst), 100).verdict, Kind::Deliver);
  const auto six = p.receive(stream_header(9, 7, kReliable), 200);  // 6 missing
  auto e = p.b.session->streams().find_stream(9);
  EXPECT_EQ(six, (ReceiveOutcome{Kind::Hold, p.b.session->session_id(), e->generation()}));
  EXPECT_EQ(e->bytes_consumed(), 300u);
  EXPECT_EQ(take_grants(p.b).size(), 1u);
  EXPECT_EQ(p.receive(stream_header(9, 6, kReliable), 400).verdict, Kind::Deliver);
  EXPECT_EQ(receive_point(*e), 8u);
  EXPECT_EQ(e->highest_received(), 7u);
  EXPECT_EQ(e->bytes_consumed(), 700u);
  EXPECT_EQ(take_grants(p.b).size(), 1u);
}

// On a reliable stream, a repeat of sequence 0 is dropped without charging bytes but queues a
// grant again. On unreliable stream 2, the repeat is delivered and charged: 500 + 500 = 1000.
TEST(StreamReceive, DuplicatesAreDroppedButReacknowledgedOnReliableStreamsAndDeliveredOnOthers) {
  StreamPair p;
  p.receive(stream_header(1, 0, kFirst), 500);
  take_grants(p.b);
  EXPECT_EQ(p.receive(stream_header(1, 0, kReliable), 500).verdict, Kind::Drop);
  auto reliable = p.b.session->streams().find_stream(1);
  EXPECT_EQ(reliable->bytes_consumed(), 500u);
  EXPECT_EQ(take_grants(p.b).size(), 1u) << "the peer hears the acknowledgement again";

  p.receive(stream_header(2, 0, 0), 500);
  EXPECT_EQ(p.receive(stream_header(2, 0, 0), 500).verdict, Kind::Deliver);
  EXPECT_EQ(p.b.session->streams().find_stream(2)->bytes_consumed(), 1000u);
}

// Packets held behind a gap that never fills must keep their held bytes at or under the stream's
// hold admission bound, which equals the node's receive window. Past that bound, later packets are
// dropped.
TEST(StreamReceive, HeldBytesStayWithinTheReceiveWindowUnderAPeerThatNeverFillsTheGap) {
  struct Case {
    const char* name;
    uint64_t receive_window;  // the node's, for streams its peer's packets make
    size_t held;              // whole 8,192-byte datagrams (8,108 payload bytes + overhead each)
  };
  for (const Case c : {Case{"default window", 65'536, 7}, Case{"1 MiB", 1u << 20, 125},
                       Case{"4 MiB", 4u << 20, 501}}) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    StreamReceiveRefs refs = p.b.refs(p.clock);
    refs.receive_window = c.receive_window;
    (void)stream_receive_check(stream_header(4, 0, kFirst), 8192, true, p.b.session, refs);
    auto e = p.b.session->streams().find_stream(4);
    ASSERT_EQ(e->receive_window(), c.receive_window);
    const uint64_t bound = hold_admission_bound(*e);
    ASSERT_EQ(bound, c.receive_window);
    size_t held = 0;
    size_t dropped = 0;
    // Sequence 1 is skipped, so every packet from 2 on is ahead of the gap. The loop runs 40 past
    // the expected held count so that drops must occur.
    for (uint64_t s = 2; s < c.held + 40; ++s) {  // 1 never comes
      const auto out = stream_receive_check(stream_header(4, s, kReliable), 8192, true, p.b.session, refs);
      if (out.verdict == Kind::Hold) {
        // The check only gives a verdict. The test does the holding itself, with an 8,108-byte
        // payload, as the receive path would on a Hold.
        ASSERT_EQ(p.b.session->streams().hold_packet(*e, wire::DecryptedPacket{stream_header(4, s, kReliable), kFrom,
                                                                               wire::SharedBytes::zeroed(8192 - 84)}),
                  wire::HoldOutcome::Held);
        ++held;
      } else {
        ASSERT_EQ(out.verdict, Kind::Drop) << s;
        ++dropped;
      }
      ASSERT_LE(e->held_bytes(), bound);
    }
    EXPECT_EQ(held, c.held) << "one more 8192-byte datagram would pass the window";
    EXPECT_GT(dropped, 0u);
    // Refused packets were never taken by the tracker: they come in again once the gap is filled.
    EXPECT_EQ(e->highest_received(), c.held + 1);
  }
}

// Three streams each get 3,000 out-of-order 100-byte packets. That is 300,000 bytes per stream,
// well under the 4 MiB window, so only the per-session packet cap can refuse them. Drops therefore
// equal 9,000 minus that cap.
TEST(StreamReceive, ASessionHoldsABoundedNumberOfPacketsOverAllItsStreams) {
  StreamPair p;
  StreamReceiveRefs refs = p.b.refs(p.clock);
  refs.receive_window = 4u << 20;
  wire::StreamTable& table = p.b.session->streams();
  size_t dropped = 0;
  for (uint64_t id = 1; id <= 3; ++id) {
    (void)stream_receive_check(stream_header(id, 0, kFirst), 100, true, p.b.session, refs);
    auto e = table.find_stream(id);
    for (uint64_t s = 2; s < 3'002; ++s) {  // 1 never comes
      const auto out = stream_receive_check(stream_header(id, s, kReliable), 100, true, p.b.session, refs);
      if (out.verdict == Kind::Hold) {
        ASSERT_EQ(table.hold_packet(*e, wire::DecryptedPacket{stream_header(id, s, kReliable), kFrom,
                                                              wire::SharedBytes::zeroed(16)}),
                  wire::HoldOutcome::Held);
      } else {
        ++dropped;
      }
    }
  }
  EXPECT_EQ(table.held_packet_count(), kMaxHeldPacketsPerSession);
  EXPECT_EQ(dropped, 3u * 3'000 - kMaxHeldPacketsPerSession);
}

// With max_streams at 4, ids 1 to 4 are made and ids 5 to 100 (96 of them) are refused before any
// entry exists. They are counted in streams_refused and queue no grant.
TEST(StreamReceive, ANewStreamAboveThePerSessionLimitIsRefusedAtCreationAndCounted) {
  StreamPair p;
  StreamReceiveRefs refs = p.b.refs(p.clock);
  refs.max_streams = 4;
  for (uint64_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(stream_receive_check(stream_header(id, 0, 0), 500, true, p.b.session, refs).verdict, Kind::Deliver);
  }
  for (uint64_t id = 5; id <= 100; ++id) {
    EXPECT_EQ(stream_receive_check(stream_header(id, 0, kFirst), 500, true, p.b.session, refs).verdict, Kind::Drop);
  }
  EXPECT_EQ(p.b.session->streams().stream_count(), 4u);
  EXPECT_EQ(p.b.session->streams().streams_refused(), 96u);
  EXPECT_TRUE(take_grants(p.b).size() <= 4u) << "a refused packet owes no grant";
  // An existing stream keeps delivering after refusals.
  EXPECT_EQ(stream_receive_check(stream_header(2, 1, 0), 500, true, p.b.session, refs).verdict, Kind::Deliver);
}

// The entry is opened ahead of any packet with a zero window. Order is still tracked (sequences 0
// to 2 are delivered, a second 1 is dropped), but no bytes are charged and no grant is queued.
TEST(StreamReceive, StreamsOpenedWithWindowZeroKeepNoAccount) {
  StreamPair p;
  p.b.session->streams().open_stream_entry(6, true, 1, 0);
  for (uint64_t s = 0; s < 3; ++s) EXPECT_EQ(p.receive(stream_header(6, s, kReliable)).verdict, Kind::Deliver);
  EXPECT_EQ(p.receive(stream_header(6, 1, kReliable)).verdict, Kind::Drop);
  EXPECT_EQ(p.b.session->streams().find_stream(6)->bytes_consumed(), 0u);
  EXPECT_TRUE(take_grants(p.b).empty());
}

TEST(StreamReceive, ControlSubprotocolsAreNeitherHeldNorCharged) {
  StreamPair p;
  p.receive(stream_header(8, 0, kFirst), 300);
  // A credit grant at sequence 5, far ahead of the receive point, is delivered without an order
  // check and adds nothing to the 300 consumed bytes. The one grant seen is owed for the first
  // packet.
  const auto out = p.receive(stream_header(8, 5, kReliable, kCreditGrantSubprotocol), 300, false);
  EXPECT_EQ(out.verdict, Kind::Deliver) << "no in-order test";
  EXPECT_EQ(p.b.session->streams().find_stream(8)->bytes_consumed(), 300u);
  EXPECT_EQ(take_grants(p.b).size(), 1u);
}

TEST(StreamReceive, AGrantGoesToTheSessionsCurrentPeerAndNeverToABlockedAddress) {
  {
    StreamPair p;
    // The peer's address is blocked, so the packet still delivers but its grant is never queued.
    p.b.blocked->insert(p.addr_a);
    EXPECT_EQ(p.receive(stream_header(1, 0, 0)).verdict, Kind::Deliver);
    EXPECT_TRUE(take_grants(p.b).empty());
  }
  {
    // Another session now holds the peer's entry: this session's grants have nowhere to go.
    StreamPair p;
    // A different session now sits in kNodeA's table entry. This session matches no entry, so its
    // grant has no destination.
    auto other = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(0x0DD, 2).b, p.addr_a, 4, false,
                                                     0, p.clock);
    p.b.sessions.table->insert_or_assign(kNodeA,
                                         SessionTableEntry{SessionRoute::direct(p.addr_a), other, kNodeA, {}, 0});
    p.receive(stream_header(1, 0, 0));
    EXPECT_TRUE(take_grants(p.b).empty());
  }
  {
    // Found through the session-id index when the address index does not know the address; the
    // peer id is cached.
    StreamPair p;
    // With the address index entry erased, the lookup falls back to the session-id index and
    // stores kNodeA as the session's cached peer id.
    p.b.sessions.address_index->with_write(p.addr_a, [](auto& m, const auto& k) { m.erase(k); });
    p.receive(stream_header(1, 0, 0));
    EXPECT_EQ(take_grants(p.b).size(), 1u);
    EXPECT_EQ(p.b.session->cached_peer_id(), kNodeA);
  }
}

// A packet on a peer's stand-by session (its previous one, which no entry holds) finds no grant
// peer with the same few reads of the session table and its indexes whether the node holds one
// session or 16,384 (its limit), and queues no grant; once an entry holds the session again (a
// switch made it current), its grants go to that entry's address, and the session it replaced
// queues none.
TEST(StreamReceive, APacketOnAStandBySessionReadsAsFewEntriesAtTheSessionLimitAsWithOne) {
  StreamPair p;
  std::atomic<uint64_t> reads{0};
  StreamReceiveRefs refs = p.b.refs(p.clock);
  // Counts each table or index read the grant lookup makes, so read cost can be compared across
  // table sizes.
  refs.grant_lookups = &reads;
  auto standby = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(0x5B, 3).b, p.addr_a, 4, false,
                                                     0, p.clock);
  standby->set_cached_peer_id(kNodeA);  // it was A's current session before
  uint64_t sequence = 0;
  // Averages the reads over ten packets. The shared sequence counter keeps every packet new, so
  // each one is delivered and reaches the grant lookup.
  const auto reads_per_packet = [&](const std::shared_ptr<wire::PeerSession>& on) {
    const uint64_t before = reads.load();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(stream_receive_check(stream_header(1, sequence++, 0), 500, true, on, refs).verdict, Kind::Deliver);
    }
    return (reads.load() - before) / 10;
  };
  const uint64_t alone = reads_per_packet(standby);

  // Other peers' entries up to the limit (the lookup reads entries; they may share one session).
  auto others = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(0x0E, 4).b, p.addr_a, 1, false, 0,
                                                    p.clock);
  // Fills the session table up to its default max_sessions with other peers' entries, each at a
  // distinct 10.x.y.z address built from n's low three bytes. All of them share one session.
  for (uint64_t n = 1; p.b.sessions.table->size() < SessionLimits{}.max_sessions; ++n) {
    const wire::PeerAddr addr = wire::PeerAddr::direct(
        wire::SocketAddr::v4({10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 7));
    p.b.sessions.table->insert_or_assign(0x10000 + n,
                                         SessionTableEntry{SessionRoute::direct(addr), others, 0x10000 + n, {}, 0});
    p.b.sessions.address_index->insert_or_assign(addr, 0x10000 + n);
  }
  const uint64_t full = reads_per_packet(standby);
  // Read cost stays the same at the session limit as with one entry, and within five reads, so the
  // lookup does not scan entries.
  EXPECT_EQ(full, alone);
  EXPECT_LE(full, 5u);
  EXPECT_TRUE(take_grants(p.b).empty()) << "no entry holds the stand-by";

  // The stand-by becomes A's current session, as a switch leaves the tables.
  const uint64_t replaced = p.b.session->session_id();
  // Mirrors a switch: kNodeA's entry takes the stand-by session, and the session-id index drops
  // the replaced id and maps the stand-by's id to kNodeA.
  p.b.sessions.table->insert_or_assign(kNodeA,
                                       SessionTableEntry{SessionRoute::direct(p.addr_a), standby, kNodeA, {}, 0});
  p.b.sessions.session_ids->with_write(replaced, [](auto& m, const auto& k) { m.erase(k); });
  p.b.sessions.session_ids->insert_or_assign(standby->session_id(), kNodeA);
  (void)reads_per_packet(standby);
  const auto grants = take_grants(p.b);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].session, standby);
  EXPECT_EQ(grants[0].addr, p.addr_a);
  // The replaced session now matches no entry, so its packets queue no grant and still cost at
  // most five reads.
  EXPECT_LE(reads_per_packet(p.b.session), 5u);
  EXPECT_TRUE(take_grants(p.b).empty()) << "the session it replaced stands by now";
}

// Three packets on stream 1 and one on stream 2 queue just two grants. Stream 1's grant carries
// all 3,000 consumed bytes, and the stream queues again only after its grant is taken.
TEST(StreamReceive, OneGrantIsQueuedPerStreamUntilTheSenderTakesIt) {
  StreamPair p;
  for (uint64_t s = 0; s < 3; ++s) p.receive(stream_header(1, s, 0), 1000);
  p.receive(stream_header(2, 0, 0), 1000);
  EXPECT_EQ(p.b.streams.grants->size(), 2u);
  const auto grants = take_grants(p.b);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].stream->bytes_consumed(), 3000u);
  p.receive(stream_header(1, 3, 0), 1000);
  EXPECT_EQ(p.b.streams.grants->size(), 1u) << "queued again once taken";
}

}  // namespace
}  // namespace qel::mesh
