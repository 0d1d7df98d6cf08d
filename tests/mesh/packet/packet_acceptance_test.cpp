// Acceptance of a session's sealed data packets: the drops before and after decryption, what a
// dropped packet leaves unchanged, the replay window's depth, and the release of held packets (by
// their stream's own packets, and by a restart record of the stream, for no other stream).
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "tests/mesh/dispatch_fixture.hpp"
#include "tests/support/alloc_counter.hpp"
#include "wire/src/codec/fixed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using wire::DataPacketDrop;

constexpr uint16_t kAnnouncement = kCapabilityAnnouncementSubprotocol;
const std::vector<std::vector<uint8_t>> kHello = {{'h', 'i'}};

// Counts the events its branch gets and keeps none.
struct QuietBranch final : InboundHandler {
  void handle(const InboundMessage& m, const PacketContext&) override { events += m.events.size(); }
  size_t events = 0;
};

struct AcceptanceTest : DispatchFixture, ::testing::Test {
  // Announcements go to a quiet branch, without stream accounting.
  std::shared_ptr<QuietBranch> quiet_announcements() {
    auto quiet = std::make_shared<QuietBranch>();
    ctx.handlers.inbound[InboundBranch::CapabilityAnnouncement] = quiet;
    ctx.handlers.inbound.accounting = nullptr;
    return quiet;
  }
  wire::SharedBytes hello() { return sealed(kAnnouncement, wire::kNoStream, 0, kHello); }
  // The datagram with byte `at` changed.
  static wire::SharedBytes with_byte(const wire::SharedBytes& d, size_t at, uint8_t xor_with) {
    std::vector<uint8_t> bytes(d.span().begin(), d.span().end());
    bytes[at] ^= xor_with;
    return wire::SharedBytes::copy_of(bytes);
  }
  // The session's stamps moved to a later wall clock than the one they were set at.
  void later() { clock.advance(std::chrono::seconds(1)); }
  uint64_t now_ns() const { return unix_nanos(clock.wall()); }
};

TEST_F(AcceptanceTest, AnAcceptedPacketStampsTheSessionAndReachesItsBranch) {
  later();
  accept(hello());
  const auto got = log->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].branch, InboundBranch::CapabilityAnnouncement);
  EXPECT_EQ(got[0].sender, kPeer);
  EXPECT_EQ(got[0].events, kHello);
  EXPECT_EQ(session->last_receive_ns(), now_ns());
  EXPECT_EQ(session->activity_ns(), now_ns());
}

TEST_F(AcceptanceTest, AClosedSessionDropsEverything) {
  const uint64_t stamped = session->last_receive_ns();
  session->mark_closed();
  later();
  accept(hello());
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(drops(DataPacketDrop::SessionClosed), 1u);
  EXPECT_EQ(session->last_receive_ns(), stamped);
}

TEST_F(AcceptanceTest, TrailingBytesMustBePayloadPlusTagBeforeAnythingIsDecrypted) {
  const wire::SharedBytes good = hello();
  ASSERT_EQ(good.size(), wire::kHeaderLen + 6 + wire::kPacketTagLen);
  accept(good.slice(0, good.size() - 1));  // payload + 15
  std::vector<uint8_t> longer(good.span().begin(), good.span().end());
  longer.push_back(0);
  accept(wire::SharedBytes::copy_of(longer));  // payload + 17
  EXPECT_EQ(drops(DataPacketDrop::LengthMismatch), 2u);
  EXPECT_EQ(drops(DataPacketDrop::Authentication), 0u) << "refused before the tag was looked at";
  EXPECT_EQ(log->size(), 0u);
  accept(good);  // its counter was never taken by the refused copies
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(AcceptanceTest, TheTagCoversTheHeaderButByteSixAndTheNonceWords) {
  struct Case {
    const char* field;
    size_t at;
    bool accepted;
  };
  const Case cases[] = {
      {"flags", 3, false},           {"reserved byte 4", 4, false},    {"reserved byte 6", 6, true},
      {"fragment flags", 7, false},  {"subprotocol", 8, false},        {"delivery key", 10, false},
      {"session fold", 12, true},    {"session id", 24, false},        {"stream id", 32, false},
      {"sequence", 40, false},       {"sender tag", 48, false},        {"fragment id", 60, false},
      {"payload length", 64, false}, {"event count", 66, false},       {"ciphertext", 68, false},
      {"tag", 68 + 6 + 15, false},
  };
  for (const Case& c : cases) {
    log->take();
    const uint64_t refused_before = drops(DataPacketDrop::Authentication) + drops(DataPacketDrop::LengthMismatch);
    later();
    const uint64_t stamped = session->last_receive_ns();
    // Flags: 0x01 (reliable) keeps the length rule. A changed payload length fails that rule,
    // the other fields the tag.
    accept(with_byte(hello(), c.at, c.at == 3 ? 0x01 : 0x40));
    EXPECT_EQ(log->size(), c.accepted ? 1u : 0u) << c.field;
    const uint64_t refused = drops(DataPacketDrop::Authentication) + drops(DataPacketDrop::LengthMismatch);
    EXPECT_EQ(refused - refused_before, c.accepted ? 0u : 1u) << c.field;
    if (!c.accepted) {
      EXPECT_EQ(session->last_receive_ns(), stamped) << c.field << ": a forgery stamps nothing";
    }
  }
}

TEST_F(AcceptanceTest, AForgedFloodWithTheSessionIdChangesNothingButTheDropCounter) {
  const uint64_t stamped = session->last_receive_ns();
  const uint64_t active = session->activity_ns();
  wire::PeerSession forger(qel::test::make_session_pair(kSessionId, 9).b, v4(1), 1, false, 0, clock);
  for (int i = 0; i < 50; ++i) {
    later();
    std::span<const uint8_t> ev[1] = {kHello[0]};
    wire::PooledBuilder b = forger.pool().acquire();
    accept(wire::SharedBytes::copy_of(
        wire::PacketBuilder::build_subprotocol(b, wire::kNoStream, 0, ev, 0, kAnnouncement).span()));
  }
  EXPECT_EQ(drops(DataPacketDrop::Authentication), 50u);
  EXPECT_EQ(session->last_receive_ns(), stamped);
  EXPECT_EQ(session->activity_ns(), active);
  EXPECT_EQ(log->size(), 0u);
  accept(hello());  // the window was never touched: the real peer's first packet still passes
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(AcceptanceTest, ARepeatedCounterIsDroppedAfterDecryptionWithoutAStamp) {
  const wire::SharedBytes p = hello();
  later();
  accept(p);
  const uint64_t stamped = session->last_receive_ns();
  later();
  accept(p);
  EXPECT_EQ(drops(DataPacketDrop::Replay), 1u) << "it authenticated, then the window refused it";
  EXPECT_EQ(drops(DataPacketDrop::Authentication), 0u);
  EXPECT_EQ(session->last_receive_ns(), stamped);
  EXPECT_EQ(session->activity_ns(), stamped);
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(AcceptanceTest, TheReplayWindowReaches1023CountersBack) {
  std::vector<wire::SharedBytes> packets;
  for (int i = 0; i <= 1024; ++i) packets.push_back(hello());
  const auto counter = [](const wire::SharedBytes& d) { return wire::packet_field::counter.load(d.data()); };
  ASSERT_EQ(counter(packets.back()) - counter(packets.front()), 1024u);
  accept(packets.back());
  accept(packets[0]);  // 1,024 behind the highest
  EXPECT_EQ(drops(DataPacketDrop::Replay), 1u);
  accept(packets[1]);  // 1,023 behind
  EXPECT_EQ(drops(DataPacketDrop::Replay), 1u);
  EXPECT_EQ(log->size(), 2u);
}

TEST_F(AcceptanceTest, APacketAllocatesAtMostItsEventListAndNothingPerEvent) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  auto quiet = quiet_announcements();
  // The thread's first packet sets up the event list the thread reuses (once per thread).
  accept(hello());
  const std::vector<std::vector<uint8_t>> many(40, std::vector<uint8_t>(7, 0x33));
  for (uint64_t stream : {wire::kNoStream, uint64_t{kAnnouncement}}) {
    if (stream != wire::kNoStream) {
      // The stream's first packet makes its entry and queues its credit grant; later ones do neither.
      auto first = wire::PacketHeader::parse(sealed(kAnnouncement, stream, 0, many), v4(2));
      ASSERT_TRUE(first);
      accept_data_packet(std::move(*first), kPeer, session, ctx);
    }
    auto parsed = wire::PacketHeader::parse(sealed(kAnnouncement, stream, 1, many), v4(2));
    ASSERT_TRUE(parsed);
    qel::testing::AllocationCounter allocs;
    accept_data_packet(std::move(*parsed), kPeer, session, ctx);
    EXPECT_LE(allocs.count(), 1u) << "stream " << stream;
  }
  EXPECT_EQ(quiet->events, 121u);
}

TEST_F(AcceptanceTest, ASteadyFlowOfPacketsAllocatesNothingOnceTheFirstHasPassed) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  auto quiet = quiet_announcements();
  const std::vector<std::vector<uint8_t>> many(40, std::vector<uint8_t>(7, 0x33));
  constexpr uint64_t kPackets = 200;
  std::vector<wire::ParsedPacket> parsed;
  for (uint64_t seq = 0; seq <= kPackets; ++seq) {
    auto p = wire::PacketHeader::parse(sealed(kAnnouncement, kAnnouncement, seq, many), v4(2));
    ASSERT_TRUE(p);
    parsed.push_back(std::move(*p));
  }
  accept_data_packet(std::move(parsed[0]), kPeer, session, ctx);  // makes the stream's entry
  qel::testing::AllocationCounter allocs;
  for (uint64_t seq = 1; seq <= kPackets; ++seq) accept_data_packet(std::move(parsed[seq]), kPeer, session, ctx);
  EXPECT_EQ(allocs.count(), 0u) << "over " << kPackets << " packets";
  EXPECT_EQ(quiet->events, 40 * (kPackets + 1));
}

// ---- held packets ----

struct HeldPacketsTest : AcceptanceTest {
  static constexpr uint64_t kStream = 7;
  std::shared_ptr<wire::StreamEntry> stream;
  // Reliable accounting in miniature: in order is delivered, ahead of the receive point is held,
  // a repeat is dropped.
  const RecordingAccounting::Decide reliable = [](const wire::PacketHeader& h, wire::PeerSession& s) {
    auto e = s.streams().find_stream(h.stream_id);
    const bool fresh = e->with_mode([&](wire::ReliabilityMode& m) { return m.on_receive(h.sequence); });
    if (!fresh) return ReceiveOutcome{ReceiveVerdict::Drop, s.session_id(), e->generation()};
    const uint64_t point = e->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
    return ReceiveOutcome{h.sequence >= point ? ReceiveVerdict::Hold : ReceiveVerdict::Deliver, s.session_id(),
                          e->generation()};
  };
  const RecordingAccounting::Decide always_hold = [](const wire::PacketHeader& h, wire::PeerSession& s) {
    return ReceiveOutcome{ReceiveVerdict::Hold, s.session_id(), s.streams().find_stream(h.stream_id)->generation()};
  };

  HeldPacketsTest() {
    session->streams().open_stream_entry(kStream, true, 1, 65536);
    stream = session->streams().find_stream(kStream);
    stream->with_mode([](wire::ReliabilityMode& m) { m.set_receive_position(4); });
    accounting->decide = reliable;
  }
  wire::SharedBytes on_stream(uint64_t sequence, uint8_t tag, size_t len = 1) {
    return sealed(kEventDataSubprotocol, kStream, sequence, {std::vector<uint8_t>(len, tag)});
  }
  std::vector<uint64_t> delivered_sequences() {
    std::vector<uint64_t> out;
    for (const auto& d : log->take()) out.push_back(d.header.sequence);
    return out;
  }
};

TEST_F(HeldPacketsTest, FiveBeforeFourIsDeliveredFourThenFive) {
  accept(on_stream(5, 5));
  EXPECT_TRUE(delivered_sequences().empty());
  EXPECT_EQ(session->streams().held_packet_count(), 1u);
  // 4 is in order, but 5 waits in the buffer: 4 is held too, and the same call releases both.
  accept(on_stream(4, 4));
  EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
  EXPECT_EQ(stream->held_bytes(), 0u);
  EXPECT_EQ(accounting->take().size(), 2u) << "released packets are not accounted again";
}

TEST_F(HeldPacketsTest, ASecondPacketWithAHeldSequenceReplacesTheFirst) {
  accounting->decide = always_hold;
  accept(on_stream(6, 0xA1, 3));
  accept(on_stream(6, 0xB2, 9));
  EXPECT_EQ(session->streams().held_packet_count(), 1u);
  EXPECT_EQ(stream->held_bytes(), 4u + 9u + wire::StreamTable::kHeldPacketOverhead) << "the payload, copied out";
  // With the point at 7, packet 7 comes in order; 6 is released first, the newer copy.
  stream->with_mode([](wire::ReliabilityMode& m) { m.set_receive_position(7); });
  accounting->decide = reliable;
  accept(on_stream(7, 0xC3));
  const auto got = log->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.sequence, 6u);
  EXPECT_EQ(got[0].events, (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(9, 0xB2)}));
  EXPECT_EQ(got[1].header.sequence, 7u);
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
}

TEST_F(HeldPacketsTest, AHoldForAStreamOrSessionThatChangedIsDropped) {
  const uint64_t incarnation = stream->generation();
  struct Case {
    const char* name;
    uint64_t session_id;
    uint64_t incarnation;
  };
  const Case cases[] = {
      {"another session", kSessionId + 1, incarnation},
      {"another incarnation", kSessionId, incarnation + 1},
  };
  uint64_t sequence = 10;
  for (const Case& c : cases) {
    accounting->decide = [&](const wire::PacketHeader&, wire::PeerSession&) {
      return ReceiveOutcome{ReceiveVerdict::Hold, c.session_id, c.incarnation};
    };
    accept(on_stream(sequence++, 1));
    EXPECT_EQ(session->streams().held_packet_count(), 0u) << c.name;
    EXPECT_EQ(log->size(), 0u) << c.name;
  }
  // A stream that is gone holds nothing either.
  accounting->decide = [&](const wire::PacketHeader&, wire::PeerSession&) {
    return ReceiveOutcome{ReceiveVerdict::Hold, kSessionId, 999};
  };
  accept(sealed(kEventDataSubprotocol, 99, 3, kHello));
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
}

TEST_F(HeldPacketsTest, OnlyTheArrivingPacketsStreamIsReleased) {
  session->streams().open_stream_entry(8, true, 1, 65536);
  accounting->decide = always_hold;
  accept(sealed(kEventDataSubprotocol, 8, 0, kHello));  // held on stream 8
  session->streams().find_stream(8)->with_mode([](wire::ReliabilityMode& m) { m.set_receive_position(5); });
  accounting->decide = reliable;
  accept(on_stream(4, 4));  // stream 7: delivered; stream 8's due packet waits for 8's own traffic
  EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(session->streams().held_packet_count(), 1u);
  accept(sealed(kEventDataSubprotocol, 8, 5, kHello));
  EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
}

// ---- release after a restart record ----

// The node's own stream reset branch on 0x0B02: a restart record (16 bytes: stream, point) moves the
// stream's receive point with no packet of that stream.
struct RestartReleaseTest : HeldPacketsTest {
  uint64_t control = 0;

  RestartReleaseTest() {
    const StreamControlRefs refs{ctx.streams, sessions, SendTables::create(),
                                 std::make_shared<HandlerSlot<BlobTransfer>>()};
    for (const BranchHandler& b : stream_control_handlers(refs)) {
      if (b.branch == InboundBranch::StreamReset) ctx.handlers.inbound[b.branch] = b.handler;
    }
  }
  static std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values) {
      out.resize(out.size() + 8);
      wire::store_le<uint64_t>(out.data() + out.size() - 8, v);
    }
    return out;
  }
  // One 0x0B02 packet: a restart record (stream, point) or, without a point, the plain reset.
  void restart(uint64_t stream, uint64_t point) {
    accept(sealed(kStreamResetSubprotocol, wire::kNoStream, control++, {u64s({stream, point})}));
  }
  void plain_reset(uint64_t stream) {
    accept(sealed(kStreamResetSubprotocol, wire::kNoStream, control++, {u64s({stream})}));
  }
  // Stream 8 holds its packet 0 behind a gap; nothing but stream 8's own traffic releases it.
  void stream_8_holds_one() {
    session->streams().open_stream_entry(8, true, 1, 65536);
    accounting->decide = always_hold;
    accept(sealed(kEventDataSubprotocol, 8, 0, kHello));
    accounting->decide = reliable;
  }
  uint64_t lookups() const { return receive.counters->release_lookups.load(); }
};

TEST_F(RestartReleaseTest, ARestartReleasesWhatItMovedIntoOrderAndLeavesOtherStreamsHeldPacketsAlone) {
  stream_8_holds_one();
  // Stream 8's point moves past its held packet by other means than a restart: it stays held.
  session->streams().find_stream(8)->with_mode([](wire::ReliabilityMode& m) { m.set_receive_position(5); });
  accept(on_stream(6, 6));  // stream 7's point is 4: 6 is held
  ASSERT_EQ(session->streams().held_packet_count(), 2u);

  restart(7, 6);  // 7 moves to 6, then on through 6, which arrived: 6 is due
  EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{6}));
  EXPECT_EQ(session->streams().held_packet_count(), 1u) << "stream 8's packet waits for stream 8";
  restart(7, 9);  // holds nothing: nothing to release
  plain_reset(9);  // a stream the session does not have
  EXPECT_TRUE(delivered_sequences().empty());
  EXPECT_EQ(session->streams().held_packet_count(), 1u);

  accept(sealed(kEventDataSubprotocol, 8, 5, kHello));
  EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
}

TEST_F(RestartReleaseTest, APlainResetDropsWhatItsStreamHoldsAndReleasesNothing) {
  stream_8_holds_one();
  accept(on_stream(6, 6));
  plain_reset(7);
  EXPECT_TRUE(delivered_sequences().empty());
  EXPECT_EQ(session->streams().held_packet_count(), 1u) << "7's packet dropped, 8's kept";
  EXPECT_EQ(stream->held_bytes(), 0u);
}

// Whatever the session's stream table holds, a 0x0B02 packet makes the release look up the streams
// its records moved while they held packets, and no other: the same count with 3 streams as with
// 4,096 (the most a peer's packets can make in one session).
TEST_F(RestartReleaseTest, AtTheStreamLimitTheReleaseLooksOnlyAtTheStreamsARestartMoved) {
  stream_8_holds_one();
  session->streams().open_stream_entry(9, true, 1, 65536);
  struct Counted {
    uint64_t restart_holding_nothing = 0;
    uint64_t restart_releasing_one = 0;
    uint64_t reset = 0;
  };
  uint64_t point = 10;
  uint64_t held_at = 6;
  const auto count = [&] {
    Counted c;
    uint64_t before = lookups();
    restart(9, point++);
    c.restart_holding_nothing = lookups() - before;
    accept(on_stream(held_at, 1));  // held ahead of 7's point
    before = lookups();
    restart(7, held_at);  // moves 7 onto it: released
    c.restart_releasing_one = lookups() - before;
    EXPECT_EQ(delivered_sequences(), (std::vector<uint64_t>{held_at}));
    held_at += 2;
    before = lookups();
    plain_reset(9);
    c.reset = lookups() - before;
    return c;
  };
  const Counted few = count();
  for (uint64_t id = 100; session->streams().stream_count() < 4096; ++id) session->streams().get_or_create_stream(id);
  const Counted many = count();
  EXPECT_EQ(many.restart_holding_nothing, few.restart_holding_nothing);
  EXPECT_EQ(many.restart_releasing_one, few.restart_releasing_one);
  EXPECT_EQ(many.reset, few.reset);
  // The packet's own (absent) stream, then the moved stream's one packet and the look that finds
  // nothing more due.
  EXPECT_LE(many.restart_holding_nothing, 1u);
  EXPECT_LE(many.restart_releasing_one, 3u);
  EXPECT_EQ(session->streams().held_packet_count(), 1u);
}

}  // namespace
}  // namespace qel::mesh
