// The stream control sender's pass and the flush task's pass: grants coalesced per stream and
// packed per session, gap reports, selective acknowledgements only to peers that announce them,
// blocked peers, timeouts resent with back-off and the reset that follows the last one.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/streams/flush_task.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"

#include "tests/mesh/stream_fixture.hpp"
#include "tests/support/runtime_support.hpp"
#include "wire/src/codec/fixed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <optional>
#include <memory>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::kNodeA;
using test::kNodeB;
using test::RecordingSender;
using test::stream_header;
using test::StreamPair;
constexpr uint8_t kReliable = wire::FLAG_RELIABLE;
constexpr uint8_t kFirst = wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START;
constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();

struct AnnouncesTag final : PeerTagLookup {
  explicit AnnouncesTag(uint64_t n, std::string_view t = behavior::kStreamAckRangesFeatureTag) : node(n), tag(t) {}
  behavior::TagSet tags_of(uint64_t node_id) const override {
    behavior::TagSet set;
    if (node_id == node) behavior::collect_user_tag(set, tag);
    return set;
  }
  uint64_t node;
  std::string_view tag;
};

// What one captured control packet says, opened with the receiving side's keys.
struct Control {
  wire::PacketHeader header;
  std::vector<std::vector<uint8_t>> records;
};

class ControlTest : public ::testing::Test {
 protected:
  qel::test::ManualRuntime rt{1};
  StreamPair p;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  Nanos peer_dead_after = std::chrono::seconds(90);

  // B's grant pass, then what it sent (opened with A's keys).
  std::vector<Control> grant_pass(GrantPass& pass) {
    const StreamControlContext ctx = p.control(p.b, kNodeB, sender);
    rt.rt.block_on(pass.run(ctx));
    return opened(p.keys.a);
  }
  std::vector<Control> flush_pass(FlushPass& pass, test::StreamSide& side, uint64_t node, const wire::SessionKeys& peer) {
    StreamControlContext ctx = p.control(side, node, sender);
    ctx.peer_dead_after = peer_dead_after;
    rt.rt.block_on(pass.run(ctx));
    return opened(peer);
  }
  std::vector<Control> opened(const wire::SessionKeys& receiver) {
    std::vector<Control> out;
    for (const auto& s : sender->take()) {
      auto o = qel::test::open_captured(s.datagram, receiver);
      EXPECT_TRUE(o);
      if (o) out.push_back(Control{o->header, std::move(o->events)});
    }
    return out;
  }
};

CreditGrant grant_of(const std::vector<uint8_t>& r) { return *CreditGrant::decode(r); }

TEST_F(ControlTest, PacketsReceivedBeforeTheSenderWakesGiveOneGrantWithTheLatestTotal) {
  for (uint64_t s = 0; s < 3; ++s) p.receive(stream_header(7, s, 0), 1000 + s);
  GrantPass pass;
  const auto sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.subprotocol, kCreditGrantSubprotocol);
  EXPECT_EQ(sent[0].header.stream_id, kNoStream);
  EXPECT_EQ(sent[0].header.flags, 0);
  EXPECT_EQ(sent[0].header.sequence, 0u);
  ASSERT_EQ(sent[0].records.size(), 1u);
  EXPECT_EQ(grant_of(sent[0].records[0]), (CreditGrant{7, 3003, 0}));
  EXPECT_EQ(p.b.session->streams().find_stream(7)->grants_sent(), 1u);
  EXPECT_EQ(p.b.streams.counters->grants.packets.load(), 1u);
  EXPECT_EQ(p.b.streams.counters->grants.records.load(), 1u);
  EXPECT_TRUE(grant_pass(pass).empty()) << "a grant is sent once";
  p.receive(stream_header(7, 3, 0), 1000);
  const auto again = grant_pass(pass);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.sequence, 1u);
  EXPECT_EQ(grant_of(again[0].records[0]).consumed, 4003u);
}

TEST_F(ControlTest, GrantsOfOneSessionShareAPacketUpTo289) {
  for (uint64_t id = 1; id <= 300; ++id) p.receive(stream_header(id, 0, 0), 100);
  GrantPass pass;
  const auto sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].records.size(), 289u);
  EXPECT_EQ(sent[1].records.size(), 11u);
  EXPECT_EQ(sent[1].header.sequence, sent[0].header.sequence + 1);
  EXPECT_EQ(sent[0].header.payload_len, 289u * 28u);
}

TEST_F(ControlTest, AGapIsReportedWithEachGrantAndRangesOnlyToPeersThatAnnounceThem) {
  p.receive(stream_header(3, 0, kFirst));
  for (uint64_t s : {1, 2, 3, 5, 6}) p.receive(stream_header(3, s, kReliable));
  GrantPass pass;
  auto sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(grant_of(sent[0].records[0]).ack, 4u);
  EXPECT_EQ(sent[1].header.subprotocol, kRetransmitRequestSubprotocol);
  ASSERT_EQ(sent[1].records.size(), 1u);
  EXPECT_EQ(*RetransmitRequest::decode(sent[1].records[0]), (RetransmitRequest{3, 4, 0}));

  // The same gap, now with a peer that announces selective acknowledgements (after the 5 s cache).
  p.b.peer_tags->store(std::make_shared<AnnouncesTag>(kNodeA));
  p.clock.advance(5s);
  p.receive(stream_header(3, 7, kReliable));
  sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header.subprotocol, kAckRangesSubprotocol);
  const auto ranges = wire::decode_ack_ranges(sent[2].records[0]);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->base, 4u);
  ASSERT_EQ(ranges->count, 1u);
  EXPECT_EQ(ranges->items[0], (wire::AckRange{5, 8}));

  // A node that does not use them sends none.
  StreamControlContext ctx = p.control(p.b, kNodeB, sender);
  ctx.use_ack_ranges = false;
  p.receive(stream_header(3, 9, kReliable));
  rt.rt.block_on(pass.run(ctx));
  EXPECT_EQ(opened(p.keys.a).size(), 2u);
}

TEST_F(ControlTest, TheAckRangesAnswerIsCachedFiveSeconds) {
  const StreamControlContext ctx = p.control(p.b, kNodeB, sender);
  const uint64_t sid = p.b.session->session_id();
  EXPECT_FALSE(peer_supports_ack_ranges(ctx, sid));
  p.b.peer_tags->store(std::make_shared<AnnouncesTag>(kNodeA));
  p.clock.advance(4900ms);
  EXPECT_FALSE(peer_supports_ack_ranges(ctx, sid));
  p.clock.advance(100ms);
  EXPECT_TRUE(peer_supports_ack_ranges(ctx, sid));
  EXPECT_FALSE(peer_supports_ack_ranges(ctx, 0xBAD)) << "an unknown session";
}

// Announces both stream tags for one node, or nothing.
struct AnnouncesStreamTags final : PeerTagLookup {
  explicit AnnouncesStreamTags(uint64_t n) : node(n) {}
  behavior::TagSet tags_of(uint64_t node_id) const override {
    behavior::TagSet set;
    if (node_id == node) {
      behavior::collect_user_tag(set, behavior::kStreamAckRangesFeatureTag);
      behavior::collect_user_tag(set, behavior::kStreamRestartFeatureTag);
    }
    return set;
  }
  uint64_t node;
};

// A node that comes back on a new session is asked again, whatever was found on its last one: the
// answers of session 1 never stand for session 2, either way, on the manual clock (1 s and 6 s
// after the new session, both inside and past the ack-ranges answer's 5 s).
TEST_F(ControlTest, TheRestartAndAckRangesAnswersBelongToTheSessionTheyWereFoundOn) {
  struct Case {
    const char* name;
    bool tagged_first;
    bool tagged_then;
  };
  const Case cases[] = {
      {"tagged on session 1, untagged on session 2", true, false},
      {"untagged on session 1, tagged on session 2", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    const StreamControlContext ctx = pair.control(pair.b, kNodeB, sender);
    const auto tags = [&](bool tagged) {
      pair.b.peer_tags->store(std::make_shared<AnnouncesStreamTags>(tagged ? kNodeA : 0));
    };
    const uint64_t first = pair.b.session->session_id();
    tags(c.tagged_first);
    EXPECT_EQ(peer_supports_ack_ranges(ctx, first), c.tagged_first);
    EXPECT_EQ(peer_takes_stream_restart(ctx, first), c.tagged_first);

    // A's second session in place of the first, with (or without) the tags from then on.
    const uint64_t second = first + 1;
    pair.b.sessions.session_ids->with_write(first, [](auto& m, const auto& k) { m.erase(k); });
    pair.b.sessions.session_ids->insert_or_assign(second, kNodeA);
    tags(c.tagged_then);
    for (const Nanos after : {Nanos(1s), Nanos(5s)}) {
      pair.clock.advance(after);
      EXPECT_EQ(peer_supports_ack_ranges(ctx, second), c.tagged_then) << "ack ranges, then + " << after.count();
      EXPECT_EQ(peer_takes_stream_restart(ctx, second), c.tagged_then) << "restart, then + " << after.count();
    }
    // A "yes" found on the second session stays with it (a dead peer's tags leave the index).
    if (c.tagged_then) {
      tags(false);
      EXPECT_TRUE(peer_takes_stream_restart(ctx, second));
    }
    EXPECT_FALSE(peer_supports_ack_ranges(ctx, first)) << "the first session is gone";
    EXPECT_FALSE(peer_takes_stream_restart(ctx, first));
  }
}

TEST_F(ControlTest, AGrantForABlockedPeerIsDiscarded) {
  p.receive(stream_header(1, 0, 0));
  p.b.blocked->insert(p.addr_a);
  GrantPass pass;
  EXPECT_TRUE(grant_pass(pass).empty());
  p.b.blocked->remove(p.addr_a);
  EXPECT_TRUE(grant_pass(pass).empty()) << "discarded, not kept";
  p.receive(stream_header(1, 1, 0));
  EXPECT_EQ(grant_pass(pass).size(), 1u) << "the next receipt owes a grant again";
}

TEST_F(ControlTest, AStreamClosedBeforeTheSenderWokeStillAcknowledgesWhatItTookButReportsNoGap) {
  p.receive(stream_header(3, 0, kFirst), 500);
  p.receive(stream_header(3, 2, kReliable), 500);
  auto e = p.b.session->streams().find_stream(3);
  p.b.session->streams().close_stream(3, p.b.session->session_id(), e->generation());
  GrantPass pass;
  const auto sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 1u) << "the grant alone: no gap is asked for on a closed stream";
  EXPECT_EQ(grant_of(sent[0].records[0]), (CreditGrant{3, 1000, 1}));
  EXPECT_EQ(e->grants_sent(), 0u);
}

// A receiver that closes a stream as soon as its last packet is in (a blob transfer's requester
// does) usually does so before this pass wakes. The grant recorded for those packets must still
// release them on the sending side, or the sender keeps resending what was taken.
TEST_F(ControlTest, TheSenderHearsOfEveryPacketAReceiverTookBeforeClosingTheStream) {
  auto sent_side = test::sent_stream(p, 5, 4);
  p.receive(stream_header(5, 0, kFirst));
  for (uint64_t s = 1; s < 4; ++s) p.receive(stream_header(5, s, kReliable));
  auto taken = p.b.session->streams().find_stream(5);
  ASSERT_EQ(p.b.session->streams().close_stream(5, p.b.session->session_id(), taken->generation()),
            wire::CloseStatus::kClosed);
  GrantPass pass;
  const auto sent = grant_pass(pass);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<wire::SharedBytes> events;
  for (const auto& r : sent[0].records) events.push_back(wire::SharedBytes::copy_of(r));
  runtime::Notify credit;
  apply_credit_grants(events, *p.a.session, credit);
  EXPECT_FALSE(sent_side->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }))
      << "all four packets acknowledged";
  EXPECT_EQ(sent_side->bytes_acknowledged(), sent_side->bytes_sent());
}

TEST_F(ControlTest, FailedSendsAreDroppedAndNotCounted) {
  p.receive(stream_header(1, 0, 0));
  sender->failing = true;
  GrantPass pass;
  EXPECT_TRUE(grant_pass(pass).empty());
  EXPECT_EQ(p.b.streams.counters->grants.packets.load(), 0u);
  EXPECT_EQ(p.b.session->streams().find_stream(1)->grants_sent(), 0u);
}

TEST_F(ControlTest, TheFlushTaskRepeatsGapReportsEveryPass) {
  p.b.peer_tags->store(std::make_shared<AnnouncesTag>(kNodeA));
  p.receive(stream_header(3, 0, kFirst));
  for (uint64_t s : {1, 2, 3, 5, 6}) p.receive(stream_header(3, s, kReliable));
  FlushPass flush;
  for (int pass = 0; pass < 2; ++pass) {
    const auto sent = flush_pass(flush, p.b, kNodeB, p.keys.a);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*RetransmitRequest::decode(sent[0].records[0]), (RetransmitRequest{3, 4, 0}));
    EXPECT_EQ(sent[1].header.subprotocol, kAckRangesSubprotocol);
    EXPECT_EQ(wire::decode_ack_ranges(sent[1].records[0])->items[0], (wire::AckRange{5, 7}));
  }
  p.receive(stream_header(3, 4, kReliable));
  EXPECT_TRUE(flush_pass(flush, p.b, kNodeB, p.keys.a).empty()) << "the gap is filled";
}

TEST_F(ControlTest, AnUnacknowledgedPacketIsResentWithBackoffWhileThePeerLivesAndTheStreamIsResetOnceItIsDead) {
  // A's session has heard nothing from B since it was made; B counts as dead 20 s after that.
  peer_dead_after = std::chrono::seconds(20);
  test::sent_stream(p, 5, 1);
  FlushPass flush;
  std::vector<Nanos> resent_at;
  const MonoTime start = p.clock.now();
  std::optional<Nanos> reset_at;
  for (int tick = 0; tick < 1000 && !reset_at; ++tick) {
    p.clock.advance(25ms);
    for (const Control& c : flush_pass(flush, p.a, kNodeA, p.keys.b)) {
      if (c.header.subprotocol == kStreamResetSubprotocol) {
        ASSERT_EQ(c.records.size(), 1u);
        EXPECT_EQ(*StreamReset::decode(c.records[0]), StreamReset{5});
        reset_at = p.clock.now() - start;
        continue;
      }
      EXPECT_EQ(c.header.stream_id, 5u);
      EXPECT_EQ(c.header.sequence, 0u);
      EXPECT_EQ(c.header.flags, wire::FLAG_RELIABLE);
      resent_at.push_back(p.clock.now() - start);
    }
  }
  ASSERT_TRUE(reset_at);
  // Each wait is the first 25 ms tick past the timeout: 50 ms doubling, capped at 2 s; past the
  // seventh resend the packet goes on at the longest backoff until the peer is dead.
  std::vector<Nanos> waits = {75ms, 125ms, 225ms, 425ms, 825ms, 1625ms, 2025ms};
  Nanos at{0};
  for (Nanos w : waits) at += w;
  while (at + 2025ms < 20s) {
    at += 2025ms;
    waits.push_back(2025ms);
  }
  ASSERT_EQ(resent_at.size(), waits.size());
  Nanos last{0};
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(resent_at[i] - last, waits[i]) << "resend " << i + 1;
    last = resent_at[i];
  }
  EXPECT_EQ(*reset_at, last + 2025ms) << "given up at the first timeout past the peer's death";
  EXPECT_EQ(p.a.streams.counters->retransmitted.load(), waits.size());
  EXPECT_EQ(p.a.streams.counters->resets.packets.load(), 1u);
  p.clock.advance(25ms);
  EXPECT_TRUE(flush_pass(flush, p.a, kNodeA, p.keys.b).empty()) << "reset once";
}

TEST_F(ControlTest, APeerHeardFromIsNeverDeadAndOneSilentForTheLivenessSpanIs) {
  StreamControlContext ctx = p.control(p.a, kNodeA, sender);
  ctx.peer_dead_after = std::chrono::seconds(90);
  wire::PeerSession& session = *p.a.session;
  session.stamp_receive(unix_nanos(p.clock.wall()));
  EXPECT_FALSE(session_peer_dead(ctx, session));
  p.clock.advance(std::chrono::seconds(90) - 1ns);
  EXPECT_FALSE(session_peer_dead(ctx, session));
  p.clock.advance(1ns);
  EXPECT_TRUE(session_peer_dead(ctx, session));
  session.stamp_receive(unix_nanos(p.clock.wall()));  // a heartbeat
  EXPECT_FALSE(session_peer_dead(ctx, session));
  // A stamp ahead of the clock (the wall clock stepped back) is not silence.
  session.stamp_receive(unix_nanos(p.clock.wall()) + 1'000'000'000);
  EXPECT_FALSE(session_peer_dead(ctx, session));
}

TEST_F(ControlTest, StreamsTheSweepRemovedWhileThePeerWaitedAreReset) {
  p.receive(stream_header(3, 0, kFirst));
  p.receive(stream_header(3, 2, kReliable));
  p.clock.advance(10s);
  p.b.session->streams().sweep_idle_streams(1'000'000'000, 100);
  FlushPass flush;
  const auto sent = flush_pass(flush, p.b, kNodeB, p.keys.a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.subprotocol, kStreamResetSubprotocol);
  EXPECT_EQ(*StreamReset::decode(sent[0].records[0]), StreamReset{3});
}

// ---- a stream given up and started again (the sender's side) ----

// A packet of stream `id` of A's as the sender makes it: reserved for its datagram's size (a
// 916-byte payload, one event, and the 84 bytes of header and tag: 1,000 bytes), flagged as the
// stream's start when its sequence is the one the stream holds for that. Not yet recorded: its send
// is under way.
wire::SentPacket reserve_packet(StreamPair& p, uint64_t id) {
  const auto e = p.a.session->streams().find_stream(id);
  auto r = wire::reserve_stream_credit(p.a.session->streams_ptr(), id, p.a.session->session_id(), e->generation(),
                                       1000, 1, true);
  EXPECT_TRUE(r.ok());
  r->guard.disarm();
  const std::vector<uint8_t> body(912, static_cast<uint8_t>(r->first_sequence));
  const std::span<const uint8_t> event(body);
  wire::SharedBytes payload = wire::SharedBytes::allocate(916);
  wire::encode_events(std::span<const std::span<const uint8_t>>(&event, 1), payload.mutable_span());
  const uint8_t flags = e->reliable_start() == r->first_sequence ? kFirst : kReliable;
  return wire::SentPacket{r->first_sequence, id, std::move(payload), 1, flags};
}

// The send completed: the packet is kept for resends.
void record_packet(wire::StreamEntry& e, wire::SentPacket packet) {
  e.with_mode([&](wire::ReliabilityMode& m) { m.on_send(std::move(packet)); });
}

wire::SharedBytes grant_record(const CreditGrant& g) {
  std::array<uint8_t, CreditGrant::kLen> out{};
  g.encode(out);
  return wire::SharedBytes::copy_of(out);
}

const wire::ReliableMode& reliable_of(wire::StreamEntry& e) {
  return *e.with_mode([](wire::ReliabilityMode& m) { return dynamic_cast<const wire::ReliableMode*>(&m); });
}

class GiveUpTest : public ControlTest {
 protected:
  GiveUpTest() { peer_dead_after = std::chrono::seconds(3); }

  // Stream 5 of A's, reliable, window 65,536, with `n` packets sent.
  std::shared_ptr<wire::StreamEntry> open(uint64_t n) {
    p.a.session->streams().open_stream_entry(5, true, 1, 65536);
    auto e = p.a.session->streams().find_stream(5);
    for (uint64_t i = 0; i < n; ++i) record_packet(*e, reserve_packet(p, 5));
    return e;
  }
  // A's flush passes, the clock 2.1 s on before each (B silent all along, dead past 3 s), until A
  // gives the stream's packets up; what that pass sent on 0x0B02.
  std::vector<std::vector<uint8_t>> until_given_up(FlushPass& flush) {
    for (int i = 0; i < 30; ++i) {
      p.clock.advance(2100ms);
      std::vector<std::vector<uint8_t>> resets;
      for (Control& c : flush_pass(flush, p.a, kNodeA, p.keys.b)) {
        if (c.header.subprotocol == kStreamResetSubprotocol) resets = std::move(c.records);
      }
      if (!resets.empty()) return resets;
    }
    ADD_FAILURE() << "never given up";
    return {};
  }
  // What further passes send on 0x0B02 over `span`, the clock `step` on before each.
  size_t resets_within(FlushPass& flush, Nanos span, Nanos step) {
    size_t n = 0;
    for (Nanos t{0}; t < span; t += step) {
      p.clock.advance(step);
      for (const Control& c : flush_pass(flush, p.a, kNodeA, p.keys.b)) n += c.header.subprotocol == kStreamResetSubprotocol ? 1 : 0;
    }
    return n;
  }
  void grant(const CreditGrant& g) {
    const std::vector<wire::SharedBytes> events = {grant_record(g)};
    apply_credit_grants(events, *p.a.session, *p.a.streams.credit);
  }
};

TEST_F(GiveUpTest, ToAPeerWithoutTheRestartTagAGiveUpSendsThePlainResetOnceAndNoStartFlagAgain) {
  const auto e = open(3);
  FlushPass flush;
  const auto resets = until_given_up(flush);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0})) << "the plain 8-byte reset";
  const wire::SentPacket next = reserve_packet(p, 5);
  EXPECT_EQ(next.flags, kReliable) << "a plain sender claims a stream's start once";
  EXPECT_EQ(e->reliable_start(), std::optional<uint64_t>(0));
  EXPECT_EQ(resets_within(flush, 5s, 100ms), 0u) << "said once";
}

TEST_F(GiveUpTest, ToAPeerWithTheRestartTagAGiveUpSaysWhereTheStreamStartsAgainUntilThePeerIsThere) {
  p.a.peer_tags->store(std::make_shared<AnnouncesTag>(kNodeB, behavior::kStreamRestartFeatureTag));
  const auto e = open(3);
  EXPECT_EQ(e->credit_available(), 65536u - 3000u);
  FlushPass flush;
  const auto resets = until_given_up(flush);
  ASSERT_EQ(resets.size(), 1u);
  // 0, 1 and 2 given up, 3 taken and never used: the stream starts again at 4.
  EXPECT_EQ(StreamRestart::decode(resets[0]), (StreamRestart{5, 4}));
  EXPECT_EQ(e->restart_point(), 4u);
  EXPECT_EQ(reliable_of(*e).given_up(), (std::vector<wire::AckRange>{{0, 3}}));
  EXPECT_EQ(e->credit_available(), 65536u) << "the bytes given up come back: the peer never counts them";
  const wire::SentPacket next = reserve_packet(p, 5);
  EXPECT_EQ(next.sequence, 4u);
  EXPECT_EQ(next.flags, kFirst) << "the packet at the restart point is the start again";
  // Told again 100 ms later, then after 200, 400 ms ...
  EXPECT_EQ(resets_within(flush, 75ms, 25ms), 0u);
  EXPECT_EQ(resets_within(flush, 25ms, 25ms), 1u);
  EXPECT_EQ(resets_within(flush, 175ms, 25ms), 0u);
  EXPECT_EQ(resets_within(flush, 25ms, 25ms), 1u);
  // ... until a grant shows the peer's point there.
  grant(CreditGrant{5, 0, 4});
  EXPECT_EQ(e->credit_available(), 65536u - 1000u) << "the start again is still in flight";
  EXPECT_EQ(resets_within(flush, 5s, 100ms), 0u);
}

// Item 3 of the issue: a packet numbered before the give-up whose send completed after it was
// counted acknowledged once the peer's point passed it, though the peer, moved past it, may never
// have taken it. It is given up with the rest.
TEST_F(GiveUpTest, APacketNumberedBeforeAGiveUpAndRecordedAfterItIsGivenUpNeverCountedAcknowledged) {
  const auto e = open(2);
  const wire::SentPacket late = reserve_packet(p, 5);  // 2: its send still under way
  FlushPass flush;
  (void)until_given_up(flush);
  record_packet(*e, late);
  grant(CreditGrant{5, 0, 10});  // the peer's point well past it
  const auto given_up = reliable_of(*e).given_up();
  EXPECT_EQ(given_up, (std::vector<wire::AckRange>{{0, 3}})) << "2 is given up, not acknowledged";
  EXPECT_FALSE(e->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }));
}

// Item 4 of the issue: a grant's consumed total may lag its acknowledgement (the receiver reads the
// total before its point, and moves the point before it counts the packet's bytes). Credit comes
// back only for bytes the peer took or the sender gave up, never for a packet still in flight.
TEST_F(GiveUpTest, CreditComesBackOnlyForWhatThePeerTookWhenAGrantsConsumedTotalLagsItsAcknowledgement) {
  const auto e = open(3);
  grant(CreditGrant{5, 1000, 3});  // 0, 1 and 2 taken; 1,000 bytes of them counted so far
  EXPECT_EQ(e->credit_available(), 65536u);
  record_packet(*e, reserve_packet(p, 5));  // 3, in flight
  EXPECT_EQ(e->credit_available(), 65536u - 1000u);
  grant(CreditGrant{5, 3000, 3});
  EXPECT_EQ(e->credit_available(), 65536u - 1000u) << "3 is still in flight";
  EXPECT_EQ(e->bytes_acknowledged(), 3000u);
  grant(CreditGrant{5, 3000, 4});
  EXPECT_EQ(e->credit_available(), 65536u);
}

}  // namespace
}  // namespace qel::mesh
