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
  ReliableMode receiver(128, clock);
  std::mt19937_64 rng(run.seed);
  std::bernoulli_distribution lost(run.loss);
  std::deque<Datagram> to_receiver, to_sender;
  LossyOutcome out;

  const uint64_t credit_packets = run.window_bytes / kPacketCost;
  const uint64_t hold_bound = std::max<uint64_t>(65'536, 8'192);  // a receive-made stream's default window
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
      resend(sender.collect_due());
      if (sender.take_abandoned()) {
        out.abandoned = true;
        break;
      }
    }
  }
  out.elapsed = kStep * step;
  return out;
}

TEST(ReliableUnderLoss, TenPercentLossEachWayDeliversEverythingAndGivesNothingUp) {
  for (uint32_t window : {256'000u, 1u << 20}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "window " << window << ", seed " << seed);
      const LossyOutcome o = run_lossy(LossyRun{8'389, window, 0.10, seed});
      EXPECT_TRUE(o.delivered);
      EXPECT_FALSE(o.abandoned);
      ASSERT_GT(o.data_lost, 0u);
      // Packets refused beyond the receiver's hold bound come back by timeout too, so the resends
      // exceed the losses; they stay within a few per loss.
      EXPECT_LT(static_cast<double>(o.resent) / static_cast<double>(o.data_lost), 4.0);
    }
  }
}

SentPacket bare_packet(uint64_t sequence) { return SentPacket{sequence, 21, {}, 1, 0x01}; }

std::vector<uint64_t> sequences_of(const std::vector<SentPacket>& packets) {
  std::vector<uint64_t> out;
  for (const SentPacket& p : packets) out.push_back(p.sequence);
  return out;
}

TEST(ReliableUnderLoss, ARequestThatCrossesAYoungResendDoesNotCountTowardsGivingUp) {
  ManualClock clock;
  ReliableMode m(128, clock);
  for (uint64_t s = 0; s < 10; ++s) m.on_send(bare_packet(s));
  // 0 and 2 missing; then 0 arrives and the next report, written before 2's resend could land,
  // names 1 and 2.
  EXPECT_EQ(sequences_of(m.apply_ack(0, 0b10)), (std::vector<uint64_t>{0, 2}));
  m.on_cumulative_ack(1);
  EXPECT_EQ(sequences_of(m.apply_ack(1, 0b1)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(m.stats().resent_uncounted, 1u);
  // Packet 2 still has six counted retransmissions ahead of it: the timeouts resend it six times
  // (each time alone once 1 and the rest are acknowledged).
  m.on_cumulative_ack(2);
  m.on_selective_ack(2, std::vector<AckRange>{{3, 10}});
  int timeouts = 0;
  for (int i = 0; i < 10 && m.has_in_flight(); ++i) {
    clock.advance(2s + 1ns);
    if (!m.collect_due().empty()) ++timeouts;
    if (m.take_abandoned()) break;
  }
  EXPECT_EQ(timeouts, 6);
  EXPECT_EQ(m.abandoned_up_to(), std::optional<uint64_t>(2));
}

TEST(ReliableUnderLoss, PastItsLastRetransmissionAPacketIsKeptWhileThePeerAnswers) {
  ManualClock clock;
  ReliableMode m(128, clock);
  for (uint64_t s = 0; s < 4; ++s) m.on_send(bare_packet(s));
  for (int i = 0; i < 7; ++i) {
    clock.advance(2s + 1ns);
    ASSERT_EQ(m.collect_due().size(), 4u);
  }
  // Every packet has had its seven retransmissions. The peer then acknowledges 0: the others,
  // due again, go out once more instead of being given up.
  clock.advance(1ms);
  m.on_cumulative_ack(1);
  clock.advance(2s + 1ns);
  EXPECT_EQ(sequences_of(m.collect_due()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(m.take_abandoned());
  // A gap report, and a selective acknowledgement, are the peer's word too.
  clock.advance(1ms);
  EXPECT_TRUE(m.apply_ack(1, 0b1).empty());  // nothing left to count: the timeouts resend them
  clock.advance(2s + 1ns);
  EXPECT_EQ(sequences_of(m.collect_due()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(m.take_abandoned());
  clock.advance(1ms);
  m.on_selective_ack(1, std::vector<AckRange>{{3, 4}});
  clock.advance(2s + 1ns);
  EXPECT_EQ(sequences_of(m.collect_due()), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(m.take_abandoned());
  // The peer falls silent: given up at the next timeout, as on a link that went dead.
  clock.advance(2s + 1ns);
  EXPECT_TRUE(m.collect_due().empty());
  EXPECT_TRUE(m.take_abandoned());
  EXPECT_EQ(m.abandoned_up_to(), std::optional<uint64_t>(2));
  EXPECT_FALSE(m.has_in_flight());
}

}  // namespace
}  // namespace qel::wire
