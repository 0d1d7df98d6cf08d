// Send-side behaviour of the reliable mode: round-trip estimation, retransmission on timeout and
// on negative acknowledgement, abandonment, acknowledgements and the congestion window.
#include "wire/src/reliability/reliability_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

SentPacket packet(uint64_t sequence) {
  const uint8_t byte = static_cast<uint8_t>(sequence);
  return SentPacket{sequence, 9, SharedBytes::copy_of(std::span<const uint8_t>(&byte, 1)), 1, 0x01};
}

std::vector<uint64_t> sequences(const std::vector<SentPacket>& packets) {
  std::vector<uint64_t> out;
  for (const auto& p : packets) out.push_back(p.sequence);
  return out;
}

void send_range(ReliableMode& m, uint64_t from, uint64_t to) {
  for (uint64_t s = from; s < to; ++s) m.on_send(packet(s));
}

TEST(RttEstimator, FollowsTheSmoothedEstimator) {
  struct Case {
    const char* name;
    std::vector<Nanos> samples;
    Nanos srtt;
    Nanos rttvar;
    Nanos rto;
  };
  const Case cases[] = {
      {"first sample 100 ms", {100ms}, 100ms, 50ms, 300ms},
      {"first sample 1 ms hits the floor", {1ms}, 1ms, 500us, 10ms},
      {"second sample", {100ms, 200ms}, 112500us, 62500us, 362500us},
      {"long sample hits the ceiling", {3s}, 3s, 1500ms, 2s},
      {"negative sample counts as zero", {-5ms}, 0ms, 0ms, 10ms},
      {"truncating divisions", {Nanos(3), Nanos(4)}, Nanos(3), Nanos(1), 10ms},
  };
  for (const Case& c : cases) {
    RttEstimator e;
    EXPECT_EQ(e.rto(), 50ms);
    for (Nanos s : c.samples) e.on_sample(s);
    EXPECT_EQ(e.srtt(), c.srtt) << c.name;
    EXPECT_EQ(e.rttvar(), c.rttvar) << c.name;
    EXPECT_EQ(e.rto(), c.rto) << c.name;
  }
}

TEST(ReliableSend, CumulativeAckSamplesTheLastNeverResentPacket) {
  ManualClock clock;
  ReliableMode m(128, clock);
  m.on_send(packet(0));
  clock.advance(40ms);
  m.on_send(packet(1));
  m.on_send(packet(2));
  ASSERT_EQ(sequences(m.apply_ack(2, 0)), std::vector<uint64_t>{2});  // 2 is resent: no sample from it
  clock.advance(60ms);
  m.on_cumulative_ack(3);
  EXPECT_EQ(m.rtt().srtt(), 60ms);  // one update, from packet 1
  EXPECT_EQ(m.rtt().rto(), 180ms);
  EXPECT_FALSE(m.has_in_flight());
  EXPECT_EQ(m.highest_cumulative_ack(), std::optional<uint64_t>(3));
}

TEST(ReliableSend, APacketAcknowledgedBeforeItIsRecordedIsNeverInFlight) {
  // The peer's acknowledgement can overtake the sender's record of a packet it already sent.
  ManualClock clock;
  ReliableMode m(64, clock);
  m.on_cumulative_ack(2);
  m.on_send(packet(1));
  EXPECT_FALSE(m.has_in_flight());
  m.on_send(packet(2));
  EXPECT_TRUE(m.has_in_flight());
  clock.advance(10s);
  EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{2}) << "only the unacknowledged one is resent";
}

TEST(ReliableSend, APacketInThePeersRangesIsNeverResentOnTimeout) {
  // Ranges can overtake the record of a packet they cover, like a cumulative acknowledgement.
  ManualClock clock;
  ReliableMode m(64, clock);
  send_range(m, 0, 4);
  const AckRange acked[] = {{5, 7}};
  m.on_selective_ack(0, acked);
  m.on_send(packet(5));
  m.on_send(packet(6));
  m.on_send(packet(7));
  EXPECT_EQ(m.in_flight_count(), 5u) << "0 to 3 and 7";
  EXPECT_EQ(m.stats().skipped_as_acknowledged, 2u);
  clock.advance(10s);
  EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{0}) << "the oldest, as the probe";
  m.on_cumulative_ack(4);
  clock.advance(10s);
  EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{7});
}

TEST(ReliableSend, ResendsOnTimeoutWithBackoffAndGivesUpOnlyOnceThePeerIsDead) {
  struct Case {
    const char* name;
    std::optional<Nanos> first_sample;
    std::vector<Nanos> backoffs;
  };
  const Case cases[] = {
      {"initial timeout", std::nullopt, {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2s}},
      {"after a 100 ms sample", 100ms, {300ms, 600ms, 1200ms, 2s, 2s, 2s, 2s}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    ReliableMode m(128, clock);
    if (c.first_sample) {
      m.on_send(packet(0));
      clock.advance(*c.first_sample);
      m.on_cumulative_ack(1);
    }
    m.on_send(packet(7));
    int sends = 1;
    for (Nanos backoff : c.backoffs) {
      clock.advance(backoff);
      EXPECT_TRUE(m.collect_due(false).empty()) << c.name << " at " << backoff.count();
      clock.advance(1ns);
      ASSERT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{7}) << c.name;
      ++sends;
    }
    EXPECT_EQ(sends, 8) << c.name;
    // Past its seventh retransmission the packet stays while the peer lives, going out again at
    // the longest backoff.
    for (int i = 0; i < 3; ++i) {
      clock.advance(2s);
      EXPECT_TRUE(m.collect_due(false).empty());
      clock.advance(1ns);
      EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{7}) << c.name;
      EXPECT_FALSE(m.take_abandoned());
    }
    // Not due yet: a dead peer changes nothing before the timeout.
    EXPECT_TRUE(m.collect_due(true).empty());
    EXPECT_TRUE(m.has_in_flight());
    clock.advance(2s + 1ns);
    EXPECT_TRUE(m.collect_due(true).empty());
    EXPECT_FALSE(m.has_in_flight()) << c.name;
    EXPECT_TRUE(m.take_abandoned()) << c.name;
    EXPECT_FALSE(m.take_abandoned());
    EXPECT_EQ(m.abandoned_up_to(), std::optional<uint64_t>(7));
  }
}

TEST(ReliableSend, GivingUpOnADeadPeerDropsEverythingInFlightAtOnce) {
  // Only the oldest packet goes out as the probe, so only it counts retransmissions; once it is
  // past the last one and the peer is dead, the rest goes with it (the stream is reset once).
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 5);
  for (int i = 0; i < 8; ++i) {
    clock.advance(2s + 1ns);
    ASSERT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{0});
  }
  clock.advance(2s + 1ns);
  EXPECT_TRUE(m.collect_due(true).empty());
  EXPECT_FALSE(m.has_in_flight());
  EXPECT_TRUE(m.take_abandoned());
  EXPECT_EQ(m.abandoned_up_to(), std::optional<uint64_t>(4));
}

TEST(ReliableSend, AnAnswerInTheSameInstantAsTheResendKeepsThePacket) {
  // On a coarse or manual clock the peer's answer carries the very instant of the resend it
  // answers. The peer holds the packet ahead of a gap, so its answers never release it.
  ManualClock clock;
  ReliableMode m(128, clock);
  m.on_send(packet(0));
  m.on_send(packet(1));
  for (int i = 0; i < 12; ++i) {
    clock.advance(2s + 1ns);
    (void)m.collect_due(false);
    m.on_cumulative_ack(0);
    (void)m.apply_ack(0, 0);  // 0 missing, nothing known above it
  }
  EXPECT_FALSE(m.take_abandoned());
  EXPECT_EQ(m.in_flight_count(), 2u);
}

TEST(ReliableSend, TimeoutCollapsesTheCongestionWindow) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 4);
  clock.advance(51ms);
  EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{0});
  EXPECT_EQ(m.congestion_window(), 2.0);
  EXPECT_EQ(m.slow_start_threshold(), 16.0);
  clock.advance(101ms);
  EXPECT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{0});
  EXPECT_EQ(m.congestion_window(), 2.0);
  EXPECT_EQ(m.slow_start_threshold(), 2.0);
}

TEST(ReliableSend, ReportedLossCutsTheWindowOncePerEpisodeButNeverBelowTwo) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 10);
  EXPECT_TRUE(m.apply_ack(100, 0).empty());  // nothing in flight there: the window stays
  EXPECT_EQ(m.congestion_window(), 32.0);
  ReliableMode n(128, clock);
  uint64_t next = 0;
  for (int episode = 0; episode < 8; ++episode) {
    SCOPED_TRACE(testing::Message() << "episode " << episode);
    send_range(n, next, next + 10);
    const double before = n.congestion_window();
    // Three losses among the ten packets of one window: one cut, at the first.
    for (uint64_t lost : {next, next + 3, next + 7}) {
      n.on_cumulative_ack(lost);
      const double window = n.congestion_window();
      ASSERT_EQ(sequences(n.apply_ack(lost, 0)), std::vector<uint64_t>{lost});
      if (lost == next) {
        EXPECT_DOUBLE_EQ(n.congestion_window(), std::max(before * ReliableMode::kLossCut, 2.0));
        EXPECT_EQ(n.slow_start_threshold(), n.congestion_window());
      } else {
        EXPECT_EQ(n.congestion_window(), window) << "the same episode";
      }
    }
    n.on_cumulative_ack(next + 10);  // the episode ends: everything sent at the cut is acknowledged
    next += 10;
  }
  EXPECT_EQ(n.stats().loss_episodes, 8u);
  EXPECT_GE(n.congestion_window(), 2.0);
}

TEST(ReliableSend, NegativeAckResendsThePointAndTheMarkedSequences) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 10, 21);
  EXPECT_EQ(sequences(m.apply_ack(10, 0b101)), (std::vector<uint64_t>{10, 11, 13}));
  EXPECT_EQ(m.in_flight_count(), 10u) << "12, below the highest missing, was reported received";
  // The same report again within the timeout, or an older one, resends nothing.
  EXPECT_TRUE(m.apply_ack(10, 0b101).empty());
  EXPECT_TRUE(m.apply_ack(9, ~uint64_t{0}).empty());
  // Past the timeout the same report resends what it names once more.
  clock.advance(51ms);
  EXPECT_EQ(sequences(m.apply_ack(10, 0b101)), (std::vector<uint64_t>{10, 11, 13}));
  // A cumulative acknowledgement past the last report forgets it.
  m.on_cumulative_ack(10);
  EXPECT_EQ(m.last_ack(), std::optional<uint64_t>(10));
  m.on_cumulative_ack(11);
  EXPECT_EQ(m.last_ack(), std::nullopt);
}

TEST(ReliableSend, NegativeAckSkipsWhatThePeerAcknowledgedSelectively) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 10, 21);
  const AckRange acked[] = {{12, 14}};
  m.on_selective_ack(0, acked);
  EXPECT_EQ(m.peer_ranges(), (std::vector<AckRange>{{12, 14}}));
  EXPECT_EQ(m.in_flight_count(), 9u);
  EXPECT_EQ(sequences(m.apply_ack(11, 0b111)), (std::vector<uint64_t>{11, 14}));
  EXPECT_EQ(m.stats().skipped_as_acknowledged, 2u);
}

TEST(ReliableSend, FindsPacketsSentOutOfSequenceOrder) {
  ManualClock clock;
  ReliableMode m(128, clock);
  for (uint64_t s : {5, 3, 4}) m.on_send(packet(s));
  EXPECT_EQ(sequences(m.apply_ack(3, 0b11)), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(ReliableSend, TopOfTheRangeIsConsideredOnce) {
  ManualClock clock;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ReliableMode m(128, clock);
  m.on_send(packet(kMax - 1));
  m.on_send(packet(kMax));
  EXPECT_EQ(sequences(m.apply_ack(kMax - 1, ~uint64_t{0})), (std::vector<uint64_t>{kMax - 1, kMax}));
  clock.advance(51ms);
  EXPECT_EQ(sequences(m.apply_ack(kMax, ~uint64_t{0})), (std::vector<uint64_t>{kMax}));
}

TEST(ReliableSend, AllowsSendingUntilTheCongestionWindowIsInFlight) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 31);
  EXPECT_TRUE(m.can_send());
  m.on_send(packet(31));
  EXPECT_FALSE(m.can_send());
  EXPECT_EQ(m.send_allowance(), std::optional<uint64_t>(96));
  EXPECT_TRUE(m.has_in_flight());
}

// Two sends on one stream may each find room for their packets: the records past the window are
// kept (the peer may never have had the oldest), and no more room is given until it drains.
TEST(ReliableSend, AFullWindowKeepsEveryRecordAndGivesNoRoom) {
  ManualClock clock;
  ReliableMode m(32, clock);
  send_range(m, 0, 33);
  EXPECT_EQ(m.in_flight_count(), 33u);
  EXPECT_EQ(m.stats().kept_past_window, 1u);
  EXPECT_EQ(m.send_allowance(), std::optional<uint64_t>(0));
  EXPECT_FALSE(m.can_send());
  const auto resent = m.apply_ack(0, 0);
  ASSERT_EQ(resent.size(), 1u) << "the oldest can still be resent";
  EXPECT_EQ(resent[0].sequence, 0u);
  EXPECT_TRUE(m.given_up().empty());
}

TEST(ReliableSend, CumulativeAckGrowsTheWindowBySlowStartThenAvoidance) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 8);
  clock.advance(51ms);
  m.collect_due(false);  // window 2, threshold 16
  m.on_cumulative_ack(3);
  EXPECT_EQ(m.congestion_window(), 5.0);  // +1 per packet below the threshold
  ReliableMode n(128, clock);
  send_range(n, 0, 8);
  n.apply_ack(0, 0);  // window = threshold = 32 x the cut, on its way back to 32
  n.on_cumulative_ack(2);
  const double cut = 32.0 * ReliableMode::kLossCut;
  const double first = cut + (32.0 - cut) / 2 / cut;
  EXPECT_DOUBLE_EQ(n.congestion_window(), first + (32.0 - first) / 2 / first);
  ReliableMode small(32, clock);
  send_range(small, 0, 5);
  small.on_cumulative_ack(5);
  EXPECT_EQ(small.congestion_window(), 32.0);  // capped at the window
}

// After a reported loss the window climbs back toward the one the loss cut, half the way per
// window acknowledged, and by one per window past it; a second cut before it is back lowers the
// target, and a timeout forgets it.
TEST(ReliableSend, AfterAReportedLossTheWindowClimbsBackTowardWhereItWas) {
  struct Case {
    const char* name;
    int cuts;
    bool timeout;
    double at_least;
    double at_most;
  };
  const double once = 64.0 * ReliableMode::kLossCut;
  for (const Case& c : {Case{"one loss: back near 64 within three windows", 1, false, 0.9 * 64.0, 66.0},
                        Case{"two losses in a row: back near the second cut's window", 2, false, 0.9 * once,
                             once + 2.0},
                        Case{"a timeout after the loss: slow start, then one per window", 1, true, 2.0, 0.6 * 64.0}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ReliableMode m(1000, clock);
    uint64_t next = 0;
    auto acknowledge_one_at_a_time = [&](uint64_t count) {
      for (uint64_t i = 0; i < count; ++i, ++next) {
        send_range(m, next, next + 1);
        m.on_cumulative_ack(next + 1);
      }
    };
    acknowledge_one_at_a_time(32);  // slow start from 32
    ASSERT_EQ(m.congestion_window(), 64.0);
    for (int cut = 0; cut < c.cuts; ++cut) {
      send_range(m, next, next + 1);
      ASSERT_EQ(sequences(m.apply_ack(next, 0)), std::vector<uint64_t>{next});
      m.on_cumulative_ack(next + 1);  // the resend arrived: the episode is over
      ++next;
    }
    if (c.timeout) {
      send_range(m, next, next + 1);
      clock.advance(1s);
      ASSERT_EQ(sequences(m.collect_due(false)), std::vector<uint64_t>{next});
      ASSERT_EQ(m.congestion_window(), 2.0);
    }
    acknowledge_one_at_a_time(160);  // some three windows of acknowledgements
    EXPECT_GE(m.congestion_window(), c.at_least);
    EXPECT_LE(m.congestion_window(), c.at_most);
  }
}

// Records are kept in sequence order whatever order they were recorded in: a cumulative point
// releases every record below it.
TEST(ReliableSend, CumulativeAckReleasesEveryRecordBelowThePointWhateverTheRecordingOrder) {
  ManualClock clock;
  ReliableMode m(128, clock);
  m.on_send(packet(100));
  send_range(m, 1, 41);
  m.on_send(packet(0));
  m.on_cumulative_ack(50);
  EXPECT_EQ(m.in_flight_count(), 1u);  // 100 remains
  EXPECT_TRUE(m.apply_ack(31, 0b11).empty());
  EXPECT_EQ(sequences(m.apply_ack(100, 0)), (std::vector<uint64_t>{100}));
}

// A gap report names the point and 64 sequences after it, a ranges record its ranges: what either
// costs the sender is the records among those sequences, found by search, however many packets are
// in flight (2,048: the reach of the largest window this build opens a stream with).
TEST(ReliableSend, AReportLooksOnlyAtTheRecordsItNamesWhateverIsInFlight) {
  struct Visits {
    uint64_t request = 0;
    uint64_t ranges = 0;
  };
  const auto visits = [](uint64_t in_flight) {
    ManualClock clock;
    ReliableMode m(2048, clock);
    send_range(m, 0, in_flight);
    Visits v;
    uint64_t before = m.stats().report_records_visited;
    // 1 and 3 missing, 2 received.
    EXPECT_EQ(sequences(m.apply_ack(0, 0b101)), (std::vector<uint64_t>{0, 1, 3}));
    v.request = m.stats().report_records_visited - before;
    const AckRange acked[] = {{20, 24}, {10, 12}};
    before = m.stats().report_records_visited;
    m.on_selective_ack(0, acked);
    v.ranges = m.stats().report_records_visited - before;
    EXPECT_EQ(m.in_flight_count(), in_flight - 1 - 4 - 2);
    return v;
  };
  const Visits few = visits(32);
  const Visits many = visits(2048);
  EXPECT_EQ(many.request, few.request);
  EXPECT_EQ(many.ranges, few.ranges);
  EXPECT_EQ(many.request, 4u) << "three searches, and the record of 2";
  EXPECT_EQ(many.ranges, 6u) << "the records of 10, 11 and 20 .. 23";
}

TEST(ReliableSend, SelectiveAckRemovesRangesAndBoundsTheGrowth) {
  ManualClock clock;
  ReliableMode m(128, clock);
  send_range(m, 0, 20);
  clock.advance(51ms);
  m.collect_due(false);  // window 2
  const AckRange acked[] = {{10, 15}, {5, 8}};
  m.on_selective_ack(2, acked);
  // 0 and 1 by the cumulative point (window 4), then 8 in ranges but at most ceil(4) steps.
  EXPECT_EQ(m.congestion_window(), 8.0);
  EXPECT_EQ(m.in_flight_count(), 10u);
  EXPECT_EQ(m.highest_cumulative_ack(), std::optional<uint64_t>(2));
  // Only records never resent give samples: 0, the timeout's probe, gives none.
  EXPECT_EQ(m.rtt().srtt(), 51ms);
  m.on_selective_ack(2, {});
  EXPECT_EQ(m.peer_ranges().size(), 2u);  // an empty list leaves the remembered ranges alone
}

TEST(FireAndForgetSend, KeepsNothing) {
  ManualClock clock;
  FireAndForgetMode m;
  auto p = packet(1);
  const SharedBytes bytes = p.payload;
  m.on_send(std::move(p));
  EXPECT_TRUE(bytes.unique());
  EXPECT_TRUE(m.apply_ack(0, ~uint64_t{0}).empty());
  clock.advance(10s);
  EXPECT_TRUE(m.collect_due(false).empty());
  EXPECT_TRUE(m.can_send());
  EXPECT_EQ(m.send_allowance(), std::nullopt);
  EXPECT_FALSE(m.has_in_flight());
  EXPECT_FALSE(m.take_abandoned());
  EXPECT_EQ(m.highest_cumulative_ack(), std::nullopt);
}

}  // namespace
}  // namespace qel::wire
