// A reliable sender and receiver on a simulated link that loses datagrams at random in both
// directions, driven as the node drives them: credit that comes back as the receiver accepts
// packets, a grant with the receive point and a gap report every 1 ms while packets arrive, the
// gap report repeated every 25 ms, and the timeout scan every 25 ms. The link, the clock and the
// losses are all the test's own, so every run is the same.
#include "wire/src/reliability/reliability_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

constexpr Nanos kStep = 100us;  // one step of the simulation; the link delay in each direction
constexpr uint64_t kPacketCost = 8'188;
constexpr uint64_t kHeldCost = 8'440;  // what the receiver counts a held packet as

struct LossyRun {
  uint64_t packets = 0;
  uint32_t window_bytes = 0;
  double loss = 0.0;
  uint64_t seed = 1;
};

struct LossyOutcome {
  bool delivered = false;
  bool abandoned = false;
  uint64_t data_lost = 0;
  uint64_t resent = 0;
  uint64_t duplicates = 0;  // resends of packets the receiver held already
  ReliableMode::Stats sender;
  Nanos elapsed{0};
};

struct Datagram {
  enum class Kind : uint8_t { Data, Grant, Gaps } kind = Kind::Data;
  uint64_t a = 0;  // sequence, consumed count or gap point
  uint64_t b = 0;  // cumulative ack or gap mask
  int64_t due = 0;
};

LossyOutcome run_lossy(const LossyRun& run) {
  ManualClock clock;
  ReliableMode sender(std::clamp<uint64_t>(run.window_bytes / 512, 32, 16384), clock);
  // The receiver sizes its reorder reach and hold from a 4 MiB receive window, as a node does.
  constexpr uint64_t kReceiveWindow = 4u << 20;
  ReliableMode receiver(kReceiveWindow / 512, clock);
  std::mt19937_64 rng(run.seed);
  std::bernoulli_distribution lost(run.loss);
  std::deque<Datagram> to_receiver, to_sender;
  LossyOutcome out;

  const uint64_t credit_packets = run.window_bytes / kPacketCost;
  const uint64_t hold_bound = kReceiveWindow;
  uint64_t next = 0, consumed_seen = 0, consumed = 0;
  bool grant_pending = false;
  int64_t step = 0;
  auto put = [&](std::deque<Datagram>& q, Datagram d) {
    if (lost(rng)) {
      if (d.kind == Datagram::Kind::Data) ++out.data_lost;
      return;
    }
    d.due = step + 1;
    q.push_back(d);
  };
  auto resend = [&](const std::vector<SentPacket>& packets) {
    for (const SentPacket& p : packets) {
      ++out.resent;
      put(to_receiver, Datagram{Datagram::Kind::Data, p.sequence, 0, 0});
    }
  };
  auto report_gaps = [&] {
    if (const auto nack = receiver.ack_bitmap()) put(to_sender, Datagram{Datagram::Kind::Gaps, nack->point, nack->mask, 0});
  };

  const int64_t limit = 600'000;  // 60 s
  for (; step < limit; ++step) {
    clock.advance(kStep);
    // Receiver.
    while (!to_receiver.empty() && to_receiver.front().due <= step) {
      const uint64_t s = to_receiver.front().a;
      to_receiver.pop_front();
      grant_pending = true;
      const uint64_t point = receiver.receive_cumulative();
      uint64_t held = 0;
      for (const AckRange& r : receiver.receive_ranges()) held += r.end - r.start;
      if (s > point && held > 0 && (held + 1) * kHeldCost > hold_bound) continue;
      if (receiver.on_receive(s)) ++consumed;
    }
    if (step % 10 == 0 && grant_pending) {
      grant_pending = false;
      put(to_sender, Datagram{Datagram::Kind::Grant, consumed, receiver.receive_cumulative(), 0});
      report_gaps();
    }
    if (step % 250 == 0 && receiver.has_receive_gaps()) report_gaps();
    if (receiver.receive_cumulative() >= run.packets) {
      out.delivered = true;
      break;
    }
    // Sender.
    while (!to_sender.empty() && to_sender.front().due <= step) {
      const Datagram d = to_sender.front();
      to_sender.pop_front();
      if (d.kind == Datagram::Kind::Grant) {
        consumed_seen = std::max(consumed_seen, d.a);
        sender.on_cumulative_ack(d.b);
      } else {
        resend(sender.apply_ack(d.a, d.b));
      }
    }
    while (next < run.packets && next - std::min(next, consumed_seen) < credit_packets && sender.can_send()) {
      sender.on_send(SentPacket{next, 21, {}, 1, 0x01});
      put(to_receiver, Datagram{Datagram::Kind::Data, next, 0, 0});
      ++next;
    }
    if (step % 250 == 0) {
      resend(sender.collect_due(false));
      if (sender.take_abandoned()) {
        out.abandoned = true;
        break;
      }
    }
  }
  out.elapsed = kStep * step;
  out.duplicates = receiver.stats().duplicates_received;
  out.sender = sender.stats();
  return out;
}

TEST(ReliableUnderLoss, TenPercentLossEachWayDeliversEverythingAndResendsLittleMoreThanWasLost) {
  for (uint32_t window : {256'000u, 1u << 20, 4u << 20}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "window " << window << ", seed " << seed);
      const LossyOutcome o = run_lossy(LossyRun{8'389, window, 0.10, seed});
      EXPECT_TRUE(o.delivered);
      EXPECT_FALSE(o.abandoned);
      ASSERT_GT(o.data_lost, 0u);
      // Resends answer reports of what is missing; the timer only probes a silent peer, so few
      // resends reach a receiver that held the packet already.
      EXPECT_LE(static_cast<double>(o.resent) / static_cast<double>(o.data_lost), 1.3);
      EXPECT_LT(o.duplicates * 5, o.data_lost);
    }
  }
}

SentPacket bare_packet(uint64_t sequence) { return SentPacket{sequence, 21, {}, 1, 0x01}; }

std::vector<uint64_t> sequences_of(const std::vector<SentPacket>& packets) {
  std::vector<uint64_t> out;
  for (const SentPacket& p : packets) out.push_back(p.sequence);
  return out;
}

TEST(ReliableUnderLoss, AReportedLossIsResentOncePerRoundTripWhateverTheReports) {
  ManualClock clock;
  ReliableMode m(128, clock);
  for (uint64_t s = 0; s < 10; ++s) m.on_send(bare_packet(s));
  // 0 and 2 missing (and so 1 received, in 20 ms: round trip 20 ms, variation 10 ms, timeout
  // 60 ms): both go out at once, never resent before.
  clock.advance(20ms);
  EXPECT_EQ(sequences_of(m.apply_ack(0, 0b10)), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(m.report_gap(), 30ms);
  // The receiver repeats its report (every grant pass and every 25 ms) while the resends are on
  // their way: nothing goes out again within the round trip, and the timer stays quiet.
  for (int i = 0; i < 2; ++i) {
    clock.advance(10ms);
    EXPECT_TRUE(m.apply_ack(0, 0b10).empty()) << i;
    EXPECT_TRUE(m.collect_due(false).empty()) << "the peer answers: no timeout";
  }
  EXPECT_EQ(m.stats().asked_again_too_soon, 4u);
  // Both resends were lost: the first report a round trip after them sends them again, once.
  clock.advance(10ms);
  EXPECT_EQ(sequences_of(m.apply_ack(0, 0b10)), (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(m.apply_ack(0, 0b10).empty());
  EXPECT_EQ(m.stats().resent_on_report, 4u);
  // The reports stop: a timeout later the oldest packet not just resent goes out as a probe.
  clock.advance(60ms);
  EXPECT_TRUE(m.collect_due(false).empty());
  clock.advance(1ns);
  EXPECT_EQ(sequences_of(m.collect_due(false)), std::vector<uint64_t>{3});
  EXPECT_EQ(m.stats().resent_on_timeout, 1u);
}

TEST(ReliableUnderLoss, TheTimerProbesOnlyWhenThePeerFallsSilentAndBacksOff) {
  ManualClock clock;
  ReliableMode m(128, clock);
  for (uint64_t s = 0; s < 20; ++s) m.on_send(bare_packet(s));
  // For a second the peer keeps reporting 0 missing and nothing above it known: 1 to 19 are long
  // past their timeout, but the peer answers, so the timer resends nothing.
  for (int i = 0; i < 200; ++i) {
    clock.advance(5ms);
    for (const SentPacket& p : m.apply_ack(0, 0)) EXPECT_EQ(p.sequence, 0u);
    ASSERT_TRUE(m.collect_due(false).empty()) << "at " << (i + 1) * 5 << " ms";
  }
  EXPECT_EQ(m.stats().timeouts, 0u);
  // Silence: one probe per timeout, the oldest packet due (0 was just resent), doubling the wait.
  for (const Nanos wait : {50ms, 100ms, 200ms, 400ms}) {
    clock.advance(wait);
    EXPECT_TRUE(m.collect_due(false).empty()) << wait.count();
    clock.advance(1ns);
    EXPECT_EQ(sequences_of(m.collect_due(false)), std::vector<uint64_t>{1}) << wait.count();
  }
  EXPECT_EQ(m.stats().timeouts, 4u);
  EXPECT_EQ(m.congestion_window(), 2.0);
  // The peer answers with its point alone (it holds nothing ahead): the rest goes out a round
  // trip later, at once.
  m.on_cumulative_ack(2);
  clock.advance(m.report_gap());
  EXPECT_EQ(m.collect_due(false).size(), 18u);
}

TEST(ReliableUnderLoss, AProbeAnsweredWithoutAGapReportResendsEverythingSentBeforeIt) {
  // The last ten packets of a transfer are all lost: the peer has nothing ahead of its point to
  // report. Its answer to the probe moves the point by one and comes with no gap report, so the
  // rest goes out a round trip later, not one per timeout.
  struct Case {
    const char* name;
    bool report;  // the peer's answer carries a gap report too
    std::vector<uint64_t> after_answer;
  };
  const Case cases[] = {
      {"point alone", false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"with a gap report: the report drives", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ReliableMode m(128, clock);
    for (uint64_t s = 0; s < 10; ++s) m.on_send(bare_packet(s));
    clock.advance(50ms + 1ns);
    ASSERT_EQ(sequences_of(m.collect_due(false)), std::vector<uint64_t>{0});
    clock.advance(5ms);
    m.on_cumulative_ack(1);
    if (c.report) {
      EXPECT_EQ(sequences_of(m.apply_ack(1, 0b10)), (std::vector<uint64_t>{1, 3}));
    }
    EXPECT_TRUE(m.collect_due(false).empty()) << "a report may still be on its way";
    clock.advance(m.report_gap());
    EXPECT_EQ(sequences_of(m.collect_due(false)), c.after_answer);
    EXPECT_TRUE(m.collect_due(false).empty()) << "once";
  }
}

TEST(ReliableUnderLoss, TimerResendsSkipWhatThePeerReportedReceived) {
  struct Case {
    const char* name;
    uint64_t point;
    uint64_t mask;                   // a gap report: bit k is point + 1 + k missing
    std::vector<AckRange> ranges;    // the latest selective acknowledgement, if any
    std::vector<uint64_t> resent;    // the probe, then what its answer (the point alone) sends
  };
  const Case cases[] = {
      // 3 and 4 received, 5 missing; above 5 the report cannot tell.
      {"gap report", 2, 0b100, {}, {2, 5, 6, 7, 8, 9}},
      {"gap report with every bit after the point missing", 2, 0b1111111, {}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"selective ranges", 2, 0, {{7, 9}, {4, 5}}, {2, 3, 5, 6, 9}},
      {"both", 2, 0b100, {{7, 9}}, {2, 5, 6, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ReliableMode m(128, clock);
    for (uint64_t s = 0; s < 10; ++s) m.on_send(bare_packet(s));
    m.on_cumulative_ack(c.point);
    if (!c.ranges.empty()) m.on_selective_ack(c.point, c.ranges);
    (void)m.apply_ack(c.point, c.mask);
    clock.advance(2s + 1ns);
    std::vector<uint64_t> sent = sequences_of(m.collect_due(false));
    ASSERT_EQ(sent.size(), 1u);
    m.on_cumulative_ack(sent[0] + 1);
    clock.advance(m.report_gap());
    for (uint64_t s : sequences_of(m.collect_due(false))) sent.push_back(s);
    EXPECT_EQ(sent, c.resent);
  }
}

}  // namespace
}  // namespace qel::wire
