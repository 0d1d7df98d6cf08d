// The stream table: entries and their defaults, send credit with debt and give-back, the switch
// to reliable, closing with generations, close records, the idle sweep and eviction.
#include "wire/src/reliability/stream_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kSession = 77;

class StreamTableTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>(kSession, false, clock);

  Result<StreamReservation, ReserveStatus> reserve(uint64_t id, uint32_t bytes, uint32_t packets = 1,
                                                   bool reliable = false) {
    return reserve_stream_credit(table, id, kSession, table->find_stream(id)->generation(), bytes, packets, reliable);
  }
  // Reserves and keeps the reservation (as if its packets were handed on).
  uint64_t consume(uint64_t id, uint32_t bytes, uint32_t packets = 1) {
    auto r = reserve(id, bytes, packets);
    EXPECT_TRUE(r.ok());
    r->guard.disarm();
    return r->first_sequence;
  }
  // A decrypted packet of `bytes` payload bytes with sequence number `sequence`.
  static DecryptedPacket held(uint64_t sequence, size_t bytes) {
    PacketHeader h;
    h.sequence = sequence;
    return DecryptedPacket{h, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), SharedBytes::zeroed(bytes)};
  }
  const ReliableMode* reliable_mode(StreamEntry& e) {
    return e.with_mode([](ReliabilityMode& m) { return dynamic_cast<const ReliableMode*>(&m); });
  }
};

TEST_F(StreamTableTest, EntriesMadeOnFirstSightTakeTheDefaults) {
  const uint64_t wall = unix_nanos(clock.wall());
  auto e = table->get_or_create_stream(5);
  EXPECT_EQ(e->generation(), 1u);
  EXPECT_FALSE(e->reliable());
  EXPECT_EQ(e->reliable_from(), std::nullopt);
  EXPECT_EQ(e->reliable_start(), std::nullopt);
  EXPECT_EQ(e->credit_window(), 65536u);
  EXPECT_EQ(e->credit_available(), 65536u);
  EXPECT_EQ(e->receive_window(), 65536u);
  EXPECT_EQ(e->receive_accounting(), 65536u);
  EXPECT_EQ(e->weight(), 1);
  EXPECT_EQ(e->last_activity_ns(), wall);
  EXPECT_TRUE(e->open());
  EXPECT_EQ(table->get_or_create_stream(5), e);
  EXPECT_EQ(table->get_or_create_stream(6)->generation(), 2u);
  EXPECT_EQ(table->stream_count(), 2u);

  StreamTable reliable_table(1, true, clock);
  auto r = reliable_table.get_or_create_stream(5);
  EXPECT_TRUE(r->reliable());
  EXPECT_EQ(r->reliable_from(), std::optional<uint64_t>(0));
  ASSERT_NE(reliable_mode(*r), nullptr);
  EXPECT_EQ(reliable_mode(*r)->window(), 128u);
}

TEST_F(StreamTableTest, OpenedEntriesTakeTheirWindowAndWeight) {
  struct Case {
    uint32_t window;
    uint64_t packets;
  };
  uint64_t id = 100;
  for (const Case c : {Case{0, 32}, Case{16384, 32}, Case{65536, 128}, Case{524288, 1024}, Case{8388608, 16384},
                       Case{0xffffffff, 16384}}) {
    const uint64_t generation = table->open_stream_entry(++id, true, 3, c.window);
    auto e = table->find_stream(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->generation(), generation);
    EXPECT_EQ(reliable_mode(*e)->window(), c.packets) << "window " << c.window;
    EXPECT_EQ(e->credit_window(), c.window);
    EXPECT_EQ(e->credit_available(), c.window);
    EXPECT_EQ(e->receive_window(), c.window);
    EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(0));
  }
  for (const auto& [given, kept] : {std::pair<uint8_t, uint8_t>{0, 1}, {1, 1}, {2, 2}, {255, 255}}) {
    table->open_stream_entry(++id, false, given, 1000);
    EXPECT_EQ(table->find_stream(id)->weight(), kept);
  }
}

TEST_F(StreamTableTest, OpeningAnExistingStreamKeepsItAndMayMakeItReliable) {
  auto e = table->get_or_create_stream(9);
  e->with_mode([](ReliabilityMode& m) { m.on_receive(0); m.on_receive(1); return 0; });
  EXPECT_EQ(table->open_stream_entry(9, false, 7, 1000), e->generation());
  EXPECT_FALSE(e->reliable());
  EXPECT_EQ(e->credit_window(), 65536u);  // settings of the existing entry stay
  EXPECT_EQ(table->open_stream_entry(9, true, 7, 1000), e->generation());
  EXPECT_TRUE(e->reliable());
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(2));
  EXPECT_EQ(table->find_stream(9), e);
}

TEST_F(StreamTableTest, CreditIsTakenUpToTheExactBoundary) {
  table->open_stream_entry(1, false, 1, 1000);
  auto e = table->find_stream(1);
  auto refused = reserve(1, 1001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ReserveStatus::kNotEnoughCredit);
  EXPECT_EQ(e->credit_stalls(), 1u);
  EXPECT_EQ(e->credit_available(), 1000u);
  EXPECT_EQ(e->next_sequence(), 0u);
  EXPECT_EQ(e->bytes_sent(), 0u);

  auto granted = reserve(1, 1000);
  ASSERT_TRUE(granted.ok());
  EXPECT_EQ(e->credit_available(), 0u);
  EXPECT_EQ(e->bytes_sent(), 1000u);
  EXPECT_EQ(granted->guard.bytes(), 1000u);
  EXPECT_FALSE(reserve(1, 1).ok());
  EXPECT_TRUE(reserve(1, 0).ok());
  EXPECT_EQ(e->credit_stalls(), 2u);
}

TEST_F(StreamTableTest, WindowZeroNeverRefusesForCredit) {
  table->open_stream_entry(1, false, 1, 0);
  auto e = table->find_stream(1);
  for (int i = 0; i < 3; ++i) consume(1, 0xffffffff);
  EXPECT_EQ(e->credit_stalls(), 0u);
  EXPECT_EQ(e->bytes_sent(), 0u);
  EXPECT_EQ(e->next_sequence(), 3u);
  e->charge_credit(500);
  EXPECT_EQ(e->credit_debt(), 0u);
}

TEST_F(StreamTableTest, RefusalsNameTheirReason) {
  const uint64_t generation = table->open_stream_entry(1, false, 1, 1000);
  auto status = [&](uint64_t id, uint64_t session, uint64_t gen) {
    auto r = reserve_stream_credit(table, id, session, gen, 10, 1, false);
    return r.ok() ? std::optional<ReserveStatus>() : std::optional<ReserveStatus>(r.error());
  };
  EXPECT_EQ(status(1, kSession + 1, generation), ReserveStatus::kSessionReplaced);
  EXPECT_EQ(status(2, kSession, generation), ReserveStatus::kNoSuchStream);
  EXPECT_EQ(status(1, kSession, generation + 1), ReserveStatus::kNoSuchStream);
  EXPECT_EQ(status(1, kSession, generation), std::nullopt);
  EXPECT_EQ(static_cast<int>(ReserveStatus::kNotEnoughCredit), 2);
  EXPECT_EQ(static_cast<int>(ReserveStatus::kSessionReplaced), 4);
}

TEST_F(StreamTableTest, ReservationsTakeSequenceNumbersAndStampActivity) {
  table->open_stream_entry(1, false, 1, 0);
  auto e = table->find_stream(1);
  clock.advance(5s);
  EXPECT_EQ(consume(1, 10, 0), 0u);  // zero packets still take one number
  EXPECT_EQ(consume(1, 10, 3), 1u);
  EXPECT_EQ(consume(1, 10, 1), 4u);
  EXPECT_EQ(e->next_sequence(), 5u);
  EXPECT_EQ(e->last_activity_ns(), unix_nanos(clock.wall()));
}

TEST_F(StreamTableTest, ReleaseRepaysDebtBeforeReturningCredit) {
  struct Case {
    const char* name;
    uint32_t release;
    uint64_t debt_before;
    uint64_t debt_after;
    uint32_t credit_after;
  };
  const Case cases[] = {
      {"debt smaller than the release", 100, 30, 0, 70},
      {"debt larger than the release", 100, 250, 150, 0},
      {"no debt", 100, 0, 0, 100},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    table->open_stream_entry(++id, false, 1, 1000);
    auto e = table->find_stream(id);
    auto held = reserve(id, c.release);
    ASSERT_TRUE(held.ok());
    consume(id, 1000 - c.release);  // credit now 0
    e->charge_credit(c.debt_before);
    ASSERT_EQ(e->credit_debt(), c.debt_before);
    const uint64_t sent_before = e->bytes_sent();
    release_stream_credit(held->guard);
    EXPECT_FALSE(held->guard.armed());
    EXPECT_EQ(e->credit_debt(), c.debt_after) << c.name;
    EXPECT_EQ(e->credit_available(), c.credit_after) << c.name;
    EXPECT_EQ(e->bytes_sent(), sent_before - c.release) << c.name;
    release_stream_credit(held->guard);  // a disarmed guard does nothing
    EXPECT_EQ(e->credit_available(), c.credit_after) << c.name;
  }
}

TEST_F(StreamTableTest, ChargingWithoutWaitingTurnsTheShortfallIntoDebt) {
  table->open_stream_entry(1, false, 1, 50);
  auto e = table->find_stream(1);
  e->charge_credit(20);
  EXPECT_EQ(e->credit_available(), 30u);
  EXPECT_EQ(e->credit_debt(), 0u);
  e->charge_credit(80);
  EXPECT_EQ(e->credit_available(), 0u);
  EXPECT_EQ(e->credit_debt(), 50u);
  EXPECT_EQ(e->bytes_sent(), 100u);
}

TEST_F(StreamTableTest, OnlyTheLatestSingleSequenceIsGivenBack) {
  table->open_stream_entry(1, false, 1, 0);
  auto e = table->find_stream(1);
  {
    auto only = reserve(1, 0);
    EXPECT_EQ(only->first_sequence, 0u);
  }  // dropped while armed
  EXPECT_EQ(e->next_sequence(), 0u);

  auto first = reserve(1, 0);
  auto second = reserve(1, 0);
  release_stream_credit(first->guard);
  EXPECT_EQ(e->next_sequence(), 2u);  // the second keeps its number
  release_stream_credit(second->guard);
  EXPECT_EQ(e->next_sequence(), 1u);

  auto pair = reserve(1, 0, 2);
  release_stream_credit(pair->guard);
  EXPECT_EQ(e->next_sequence(), 3u);  // two numbers are not given back
}

// Two sends share a reliable stream and the first one's packet never goes out: its number stays
// taken (the second took the next one), and a reliable peer waits on it. It goes out empty instead,
// charged what a receiver counts for a packet without events.
TEST_F(StreamTableTest, AReliableNumberGivenBackBehindALaterOneGoesOutEmpty) {
  table->open_stream_entry(1, true, 1, 65536);
  auto e = table->find_stream(1);
  auto due = [&] { return e->collect_due(false, false); };

  auto first = reserve(1, 1000, 1, true);  // the stream's start
  auto second = reserve(1, 1000, 1, true);
  second->guard.disarm();
  release_stream_credit(first->guard);
  EXPECT_EQ(e->next_sequence(), 2u);
  EXPECT_EQ(e->filled_sequences(), 1u);
  EXPECT_EQ(e->bytes_sent(), 1000u + StreamEntry::kFillCharge);
  EXPECT_EQ(e->credit_available(), 65536u - 1000u - StreamEntry::kFillCharge);
  auto filler = due();
  ASSERT_EQ(filler.size(), 1u) << "it goes out with the next pass";
  EXPECT_EQ(filler[0].sequence, 0u);
  EXPECT_EQ(filler[0].stream_id, 1u);
  EXPECT_EQ(filler[0].event_count, 0);
  EXPECT_EQ(filler[0].payload.size(), 0u);
  EXPECT_EQ(filler[0].flags, FLAG_RELIABLE | FLAG_RELIABLE_START) << "the stream's start";
  EXPECT_TRUE(due().empty()) << "once; then resent like any other packet";
  EXPECT_EQ(e->with_mode([](ReliabilityMode& m) { return m.apply_ack(0, 0); }).size(), 1u);
  // Acknowledged, its charge comes back like any packet's.
  const uint64_t settled = e->with_mode([](ReliabilityMode& m) {
    m.on_cumulative_ack(1);
    return m.settled_bytes();
  });
  EXPECT_EQ(settled, StreamEntry::kFillCharge);
  e->acknowledge_settled(settled);
  EXPECT_EQ(e->credit_available(), 65536u - 1000u);

  // A sole number given back last still comes back; an unreliable one is never filled.
  auto latest = reserve(1, 1000, 1, true);
  release_stream_credit(latest->guard);
  EXPECT_EQ(e->next_sequence(), 2u);
  auto plain = reserve(1, 300, 1, false);
  auto after_plain = reserve(1, 300, 1, false);
  after_plain->guard.disarm();
  release_stream_credit(plain->guard);
  EXPECT_EQ(e->filled_sequences(), 1u);
  // Two numbers of one reservation, and a reservation charged less than its fillers (the rest is
  // charged as debt when no credit is left).
  const uint32_t before = e->credit_available();
  auto pair = reserve(1, 500, 2, true);
  release_stream_credit(pair->guard);
  EXPECT_EQ(e->credit_available(), before - 2 * StreamEntry::kFillCharge);
  auto small = reserve(1, 10, 1, true);
  auto after_small = reserve(1, 10, 1, true);
  after_small->guard.disarm();
  release_stream_credit(small->guard);
  EXPECT_EQ(e->credit_available(), before - 3 * StreamEntry::kFillCharge - 10);
  EXPECT_EQ(e->filled_sequences(), 4u);
  std::vector<uint64_t> sequences;
  for (const SentPacket& p : due()) {
    sequences.push_back(p.sequence);
    EXPECT_EQ(p.flags, FLAG_RELIABLE);
  }
  EXPECT_EQ(sequences, (std::vector<uint64_t>{4, 5, 6}));
}

// A number taken before a give-up and given back after it lies below the point the stream starts
// again from: given up with the rest, never in flight.
TEST_F(StreamTableTest, ANumberGivenBackAfterAGiveUpIsGivenUpWithTheRest) {
  table->open_stream_entry(1, true, 1, 65536);
  auto e = table->find_stream(1);
  auto lost = reserve(1, 1000, 1, true);
  lost->guard.disarm();
  e->with_mode([&](ReliabilityMode& m) { m.on_send(SentPacket{0, 1, SharedBytes::allocate(916), 1, FLAG_RELIABLE}); });
  auto taken = reserve(1, 1000, 1, true);  // 1: its send under way
  for (int i = 0; i < 8; ++i) {
    clock.advance(2100ms);
    (void)e->collect_due(false, true);
  }
  clock.advance(2100ms);
  (void)e->collect_due(true, true);
  ASSERT_EQ(e->restart_point(), 3u);
  release_stream_credit(taken->guard);
  EXPECT_EQ(e->next_sequence(), 3u) << "the restart point is not taken back";
  EXPECT_FALSE(e->with_mode([](ReliabilityMode& m) { return m.has_in_flight(); }));
  EXPECT_EQ(reliable_mode(*e)->given_up(), (std::vector<AckRange>{{0, 2}}));
  EXPECT_EQ(e->credit_available(), 65536u) << "what was given up comes back";
}

TEST_F(StreamTableTest, MovedGuardsReleaseOnce) {
  table->open_stream_entry(1, false, 1, 1000);
  auto e = table->find_stream(1);
  std::vector<ReservationGuard> guards;
  {
    auto r = reserve(1, 100);
    guards.push_back(std::move(r->guard));
    EXPECT_FALSE(r->guard.armed());
  }
  EXPECT_EQ(e->credit_available(), 900u);
  ReservationGuard other = std::move(guards.front());
  guards.clear();
  EXPECT_EQ(e->credit_available(), 900u);
  other = ReservationGuard();  // assigning over an armed guard releases it
  EXPECT_EQ(e->credit_available(), 1000u);
}

TEST_F(StreamTableTest, ReleaseAfterCloseOrReopenTouchesNothing) {
  const uint64_t old_generation = table->open_stream_entry(1, false, 1, 1000);
  auto r = reserve(1, 400);
  ASSERT_EQ(table->close_stream(1, kSession, old_generation), CloseStatus::kClosed);
  table->open_stream_entry(1, false, 1, 1000);
  auto fresh = table->find_stream(1);
  consume(1, 100);
  release_stream_credit(r->guard);
  EXPECT_EQ(fresh->credit_available(), 900u);
  EXPECT_EQ(fresh->next_sequence(), 1u);
}

TEST_F(StreamTableTest, OnlyTheFirstReliableReservationReportsTheStart) {
  table->open_stream_entry(1, true, 1, 0);
  auto e = table->find_stream(1);
  auto plain = reserve(1, 0, 2, false);
  EXPECT_FALSE(plain->start);
  auto first = reserve(1, 0, 1, true);
  EXPECT_TRUE(first->start);
  EXPECT_EQ(first->first_sequence, 2u);
  EXPECT_EQ(e->reliable_start(), std::optional<uint64_t>(2));
  auto later = reserve(1, 0, 1, true);
  EXPECT_FALSE(later->start);
  EXPECT_EQ(e->reliable_start(), std::optional<uint64_t>(2));
}

TEST_F(StreamTableTest, UpgradeContinuesAtTheOldReceivePosition) {
  auto e = table->get_or_create_stream(1);
  e->with_mode([](ReliabilityMode& m) { for (uint64_t s : {0, 1, 2, 7}) m.on_receive(s); return 0; });
  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, false, 999));
  EXPECT_TRUE(e->reliable());
  EXPECT_FALSE(e->start_from_peer());
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(3));
  const ReliableMode* m = reliable_mode(*e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->receive_cumulative(), 3u);
  EXPECT_EQ(m->window(), 128u);  // from the 65,536-byte credit window
  EXPECT_FALSE(table->upgrade_stream_to_reliable(*e, false, 0));
  // The peer's first start request still counts once.
  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, true, 10));
  EXPECT_TRUE(e->start_from_peer());
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(10));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 10u);
  // A later start (its sender gave what came before up) moves the position forward, never back.
  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, true, 20));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 20u);
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(20));
  EXPECT_FALSE(table->upgrade_stream_to_reliable(*e, true, 15));
  EXPECT_FALSE(table->upgrade_stream_to_reliable(*e, true, 20));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 20u);
}

TEST_F(StreamTableTest, UpgradeFromThePeerStartsAtItsSequence) {
  struct Case {
    const char* name;
    bool created_reliable;
    bool receive_first;
    uint64_t start;
    bool changed;
    uint64_t position;
  };
  const Case cases[] = {
      {"fire-and-forget, nothing received", false, false, 100, true, 100},
      {"fire-and-forget, start below what was received", false, true, 0, true, 0},
      {"reliable, start ahead", true, false, 100, true, 100},
      {"reliable, start behind the position", true, true, 1, false, 5},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    StreamTable t(kSession, c.created_reliable, clock);
    auto e = t.get_or_create_stream(++id);
    if (c.receive_first) e->with_mode([](ReliabilityMode& m) { for (uint64_t s = 0; s < 5; ++s) m.on_receive(s); return 0; });
    EXPECT_EQ(t.upgrade_stream_to_reliable(*e, true, c.start), c.changed) << c.name;
    EXPECT_TRUE(e->start_from_peer()) << c.name;
    EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(c.start)) << c.name;
    EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), c.position) << c.name;
    EXPECT_FALSE(t.upgrade_stream_to_reliable(*e, true, c.position)) << c.name;
    EXPECT_FALSE(t.upgrade_stream_to_reliable(*e, false, 0)) << c.name;
    EXPECT_TRUE(t.upgrade_stream_to_reliable(*e, true, c.position + 50)) << c.name;
    EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), c.position + 50) << c.name;
  }
}

// A sender that gave packets up (its peer dead) starts its stream again past them; at a receiver
// whose start was known, that start moves the receive point past the gap it would otherwise wait
// on for good. What it held below the start arrived and was acknowledged: it is delivered first.
TEST_F(StreamTableTest, ALaterStartMovesThePointPastTheGapAndWhatIsHeldBelowItIsDeliveredFirst) {
  auto e = table->get_or_create_stream(6);
  ASSERT_TRUE(table->upgrade_stream_to_reliable(*e, true, 10));
  // 10 arrived; 11 was given up by the sender; 12 and 15 arrived and are held.
  ASSERT_TRUE(e->with_mode([](ReliabilityMode& m) { return m.on_receive(10) && m.on_receive(12) && m.on_receive(15); }));
  for (uint64_t s : {12, 15}) ASSERT_EQ(table->hold_packet(*e, held(s, 40)), HoldOutcome::Held);

  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, true, 14));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 14u);
  EXPECT_EQ(reliable_mode(*e)->skipped_on_start(), 2u) << "11 and 13 passed over";
  EXPECT_EQ(table->held_packet_count(), 2u);
  auto first = table->take_ready_packet(*e, 14);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.sequence, 12u) << "below the start, delivered first";
  EXPECT_FALSE(table->take_ready_packet(*e, 14));
  ASSERT_TRUE(e->with_mode([](ReliabilityMode& m) { return m.on_receive(14); }));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 16u) << "on through what was received ahead";
  auto ready = table->take_ready_packet(*e, 16);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->header.sequence, 15u);
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_EQ(e->held_bytes(), 0u);
  // A restart record does the same, and never moves the point back.
  EXPECT_FALSE(table->restart_receive_side(e, 12));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 16u);
  EXPECT_TRUE(table->restart_receive_side(e, 20));
  EXPECT_EQ(reliable_mode(*e)->receive_cumulative(), 20u);
}

// After a reset the receiver starts over at 0 and waits for its peer's start: what arrives before
// that start and lies below it was sent before the reset (delivered already, or given up), and goes.
TEST_F(StreamTableTest, TheFirstStartAfterAResetDropsWhatIsHeldBelowIt) {
  auto e = table->get_or_create_stream(6);
  ASSERT_TRUE(table->upgrade_stream_to_reliable(*e, true, 0));
  ASSERT_TRUE(e->with_mode([](ReliabilityMode& m) { return m.on_receive(0) && m.on_receive(1); }));
  table->reset_receive_side(*e);
  // An older retransmission of 1 arrives after the reset: ahead of 0, held.
  ASSERT_TRUE(e->with_mode([](ReliabilityMode& m) { return m.on_receive(1); }));
  ASSERT_EQ(table->hold_packet(*e, held(1, 40)), HoldOutcome::Held);
  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, true, 5));
  EXPECT_EQ(table->held_packet_count(), 0u) << "1 goes: delivered before the reset";
  EXPECT_FALSE(table->take_ready_packet(*e, 5));
}

// A sender gives what it has in flight up only while its peer is dead, and starts the stream again
// past it at once: one number is never used, so every number from the restart point on is
// reserved after the give-up, and a packet numbered before it and recorded after it is given up
// too; the bytes given up come back.
TEST_F(StreamTableTest, AGiveUpStartsTheStreamAgainPastANumberNeverUsed) {
  for (const bool flag_start : {true, false}) {
    SCOPED_TRACE(flag_start ? "to a peer that takes the start again" : "to any other peer");
    StreamTable t(kSession, false, clock);
    auto shared = std::shared_ptr<StreamTable>(&t, [](StreamTable*) {});
    t.open_stream_entry(1, true, 1, 65536);
    auto e = t.find_stream(1);
    auto sent = [&](uint64_t n) {
      std::vector<SentPacket> packets;
      for (uint64_t i = 0; i < n; ++i) {
        auto r = reserve_stream_credit(shared, 1, kSession, e->generation(), 1000, 1, true);
        EXPECT_TRUE(r.ok());
        r->guard.disarm();
        packets.push_back(SentPacket{r->first_sequence, 1, SharedBytes::allocate(916), 1, FLAG_RELIABLE});
      }
      return packets;
    };
    for (SentPacket& p : sent(2)) e->with_mode([&](ReliabilityMode& m) { m.on_send(std::move(p)); });
    SentPacket late = sent(1)[0];  // 2: its send under way
    // Seven resends, then no give-up while the peer lives.
    for (int i = 0; i < 8; ++i) {
      clock.advance(2100ms);
      EXPECT_EQ(e->collect_due(false, flag_start).size(), 1u);
    }
    EXPECT_EQ(e->restart_point(), 0u);
    clock.advance(2100ms);
    EXPECT_TRUE(e->collect_due(true, flag_start).empty());
    EXPECT_EQ(e->restart_point(), 4u) << "3 is never used";
    EXPECT_EQ(e->reliable_start(), std::optional<uint64_t>(flag_start ? 4 : 0));
    EXPECT_EQ(e->credit_available(), 65536u - 1000u) << "the two given up come back; 2 is still on its way";
    e->with_mode([&](ReliabilityMode& m) { m.on_send(std::move(late)); });
    const ReliableMode* m = reliable_mode(*e);
    EXPECT_EQ(m->given_up(), (std::vector<AckRange>{{0, 3}}));
    EXPECT_FALSE(m->has_in_flight());
    auto next = reserve_stream_credit(shared, 1, kSession, e->generation(), 1000, 1, true);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->first_sequence, 4u);
    release_stream_credit(next->guard);
    auto again = reserve_stream_credit(shared, 1, kSession, e->generation(), 1000, 1, true);
    EXPECT_EQ(again->first_sequence, 4u) << "given back, the restart point is handed out again";
    again->guard.disarm();
    EXPECT_EQ(e->restart_point(), 4u);
  }
}

TEST_F(StreamTableTest, CloseChecksSessionAndGeneration) {
  const uint64_t old_generation = table->open_stream_entry(1, false, 1, 1000);
  auto old_entry = table->find_stream(1);
  EXPECT_EQ(table->close_stream(1, kSession + 1, old_generation), CloseStatus::kSessionReplaced);
  EXPECT_EQ(table->close_stream(2, kSession, old_generation), CloseStatus::kNoSuchStream);
  EXPECT_EQ(table->close_stream(1, kSession, old_generation), CloseStatus::kClosed);
  EXPECT_FALSE(old_entry->open());
  EXPECT_EQ(table->close_stream(1, kSession, old_generation), CloseStatus::kNoSuchStream);

  const uint64_t new_generation = table->open_stream_entry(1, false, 1, 1000);
  EXPECT_GT(new_generation, old_generation);
  EXPECT_EQ(table->close_stream(1, kSession, old_generation), CloseStatus::kNewerStream);
  ASSERT_NE(table->find_stream(1), nullptr);
  EXPECT_TRUE(table->find_stream(1)->open());
  auto stale = reserve_stream_credit(table, 1, kSession, old_generation, 1, 1, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), ReserveStatus::kNoSuchStream);
  EXPECT_EQ(table->close_stream(1, kSession, new_generation), CloseStatus::kClosed);
}

TEST_F(StreamTableTest, CloseRecordsLastTwoSeconds) {
  struct Case {
    const char* name;
    Nanos after;
    bool recent;
  };
  const Case cases[] = {
      {"just closed", 0s, true},
      {"1.9 s", 1900ms, true},
      {"a hair below 2 s", 2s - 1ns, true},
      {"2.0 s", 2s, false},
      {"clock earlier than the close", -1s, true},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    const uint64_t generation = table->open_stream_entry(++id, false, 1, 0);
    const MonoTime closed_at = clock.now();
    table->close_stream(id, kSession, generation);
    clock.set_now(closed_at + c.after);
    EXPECT_EQ(table->was_recently_closed(id), c.recent) << c.name;
    clock.set_now(closed_at + 10s);  // every later case starts after this one's record expired
  }
  EXPECT_FALSE(table->was_recently_closed(12345));
  EXPECT_EQ(table->closed_record_count(), 4u);  // the 2.0 s record was forgotten when consulted
}

TEST_F(StreamTableTest, HeldPacketsAreTakenLowestFirstAndReleasedByAClose) {
  const uint64_t generation = table->open_stream_entry(1, true, 1, 0);
  auto e = table->find_stream(1);
  EXPECT_FALSE(table->stream_has_buffered_packets(1));
  for (uint64_t s : {5, 3, 4}) EXPECT_EQ(table->hold_packet(*e, held(s, 10)), HoldOutcome::Held);
  EXPECT_EQ(table->held_packet_count(), 3u);
  EXPECT_EQ(e->held_bytes(), 3 * (10 + StreamTable::kHeldPacketOverhead));
  EXPECT_TRUE(table->stream_has_buffered_packets(1));

  // The same sequence again replaces the held packet: one packet, the newer one's bytes.
  EXPECT_EQ(table->hold_packet(*e, held(4, 25)), HoldOutcome::Replaced);
  EXPECT_EQ(table->held_packet_count(), 3u);
  EXPECT_EQ(e->held_bytes(), 45 + 3 * StreamTable::kHeldPacketOverhead);

  EXPECT_FALSE(table->take_ready_packet(*e, 3)) << "the lowest held sequence is not below 3";
  auto first = table->take_ready_packet(*e, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.sequence, 3u);
  auto second = table->take_ready_packet(*e, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.sequence, 4u);
  EXPECT_EQ(second->payload.size(), 25u);
  EXPECT_FALSE(table->take_ready_packet(*e, 5));
  EXPECT_EQ(table->held_packet_count(), 1u);
  EXPECT_EQ(e->held_bytes(), 10 + StreamTable::kHeldPacketOverhead);

  EXPECT_EQ(table->close_stream(1, kSession, generation), CloseStatus::kClosed);
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_EQ(e->held_bytes(), 0u);
  EXPECT_EQ(table->hold_packet(*e, held(9, 1)), HoldOutcome::Refused);  // removed entries hold nothing
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_TRUE(table->take_pending_resets().empty());  // a close queues no reset
}

TEST_F(StreamTableTest, AHeldPacketKeepsItsOwnBytesNotItsReceiveBlockAndCountsWhatItHolds) {
  table->open_stream_entry(1, true, 1, 0);
  auto e = table->find_stream(1);
  // Each payload a 40-byte slice of its own 64 KiB receive block, as the receive path hands it on.
  constexpr size_t kPackets = 1000, kSize = 40;
  std::vector<SharedBytes> blocks;
  for (uint64_t s = 1; s <= kPackets; ++s) {
    blocks.push_back(SharedBytes::arena(65536));
    DecryptedPacket p = held(s, 0);
    p.payload = blocks.back().slice(0, kSize);
    ASSERT_EQ(table->hold_packet(*e, std::move(p)), HoldOutcome::Held);
  }
  size_t pinned = 0;
  for (const SharedBytes& b : blocks) pinned += b.unique() ? 0 : b.capacity();
  EXPECT_EQ(pinned, 0u) << "held packets pin " << pinned / 65536 << " receive blocks";
  EXPECT_EQ(e->held_bytes(), kPackets * (kSize + StreamTable::kHeldPacketOverhead));

  // A payload that fills most of its block is kept as it is, and counted by its block.
  SharedBytes big = SharedBytes::arena(8192);
  DecryptedPacket p = held(kPackets + 1, 0);
  p.payload = big.slice(0, 8000);
  ASSERT_EQ(table->hold_packet(*e, std::move(p)), HoldOutcome::Held);
  EXPECT_FALSE(big.unique());
  EXPECT_EQ(e->held_bytes(), kPackets * (kSize + StreamTable::kHeldPacketOverhead) + 8192 +
                                 StreamTable::kHeldPacketOverhead);
}

TEST_F(StreamTableTest, ANewEntryAboveTheLimitIsRefusedAndCounted) {
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(table->get_or_create_stream_within(id, 3));
  EXPECT_FALSE(table->get_or_create_stream_within(4, 3));
  EXPECT_FALSE(table->get_or_create_stream_within(5, 3, true));
  EXPECT_EQ(table->stream_count(), 3u);
  EXPECT_EQ(table->streams_refused(), 2u);
  EXPECT_TRUE(table->get_or_create_stream_within(2, 3)) << "an existing entry is found whatever the count";
  EXPECT_EQ(table->streams_refused(), 2u);
}

TEST_F(StreamTableTest, MadeOnFirstSightReliableWhenThePacketAsks) {
  EXPECT_FALSE(table->get_or_create_stream(1)->reliable());
  auto e = table->get_or_create_stream(2, true);
  EXPECT_TRUE(e->reliable());
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(0));
  EXPECT_EQ(reliable_mode(*e)->window(), 128u);
  EXPECT_FALSE(table->get_or_create_stream(1, true)->reliable());  // an existing entry is returned as it is
}

TEST_F(StreamTableTest, AReceiveResetStartsTheReceivingSideOverAndKeepsTheRest) {
  const uint64_t generation = table->open_stream_entry(4, false, 1, 65536);
  auto e = table->find_stream(4);
  ASSERT_TRUE(table->upgrade_stream_to_reliable(*e, true, 100));
  ASSERT_TRUE(e->with_mode([](ReliabilityMode& m) { return m.on_receive(100) && m.on_receive(103); }));
  e->raise_highest_received(103);
  e->add_consumed(500);
  consume(4, 1000);
  for (uint64_t s : {103, 105}) EXPECT_EQ(table->hold_packet(*e, held(s, 40)), HoldOutcome::Held);
  clock.advance(3s);

  EXPECT_EQ(table->reset_receive_side(*e), 2u);
  EXPECT_EQ(e->highest_received(), 0u);
  EXPECT_EQ(e->with_mode([](ReliabilityMode& m) { return m.receive_cumulative(); }), 0u);
  EXPECT_FALSE(e->with_mode([](ReliabilityMode& m) { return m.has_receive_gaps(); }));
  EXPECT_EQ(e->reliable_from(), std::optional<uint64_t>(0));
  EXPECT_FALSE(e->start_from_peer());
  EXPECT_EQ(e->held_bytes(), 0u);
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_FALSE(table->stream_has_buffered_packets(4));
  EXPECT_EQ(e->last_activity_ns(), unix_nanos(clock.wall()));
  // What stays: the entry, its generation, the consumed total, the sending side.
  EXPECT_EQ(table->find_stream(4), e);
  EXPECT_EQ(e->generation(), generation);
  EXPECT_EQ(e->bytes_consumed(), 500u);
  EXPECT_EQ(e->bytes_sent(), 1000u);
  EXPECT_EQ(e->credit_available(), 64536u);
  EXPECT_EQ(e->next_sequence(), 1u);
  // A later first packet from the peer may set the start again.
  EXPECT_TRUE(table->upgrade_stream_to_reliable(*e, true, 7));
  EXPECT_EQ(e->with_mode([](ReliabilityMode& m) { return m.receive_cumulative(); }), 7u);

  auto unreliable = table->get_or_create_stream(9);
  EXPECT_EQ(table->reset_receive_side(*unreliable), 0u);
  EXPECT_EQ(unreliable->reliable_from(), std::nullopt);
}

TEST_F(StreamTableTest, CreditGrantsAcknowledgeRepayDebtAndRefillUpToTheWindow) {
  // Each case charges (without waiting, so a shortfall becomes debt), then applies grants.
  struct Case {
    const char* name;
    uint32_t window;
    std::vector<uint64_t> charges;
    std::vector<uint64_t> grants;
    uint64_t acked, debt;
    uint32_t credit;
    bool last_returned_credit;
  };
  const Case cases[] = {
      {"consumed above sent is clamped to sent", 65536, {6000}, {2000, 10000}, 6000, 0, 65536, true},
      {"debt is repaid before credit", 65536, {65536, 1000}, {64536}, 64536, 0, 63536, true},
      {"debt eats the whole acknowledgement", 65536, {65536, 5000}, {3000}, 3000, 2000, 0, false},
      {"an older consumed total changes nothing", 65536, {6000}, {5000, 4000}, 5000, 0, 64536, false},
      {"window 0 keeps no account", 0, {6000}, {6000}, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    StreamTable t(kSession, false, clock);
    t.open_stream_entry(1, false, 1, c.window);
    auto e = t.find_stream(1);
    for (uint64_t charge : c.charges) e->charge_credit(charge);
    bool returned = false;
    for (uint64_t consumed : c.grants) returned = e->apply_credit_grant(consumed);
    EXPECT_EQ(e->bytes_acknowledged(), c.acked) << c.name;
    EXPECT_EQ(e->credit_debt(), c.debt) << c.name;
    EXPECT_EQ(e->credit_available(), c.credit) << c.name;
    EXPECT_EQ(returned, c.last_returned_credit) << c.name;
    EXPECT_EQ(e->grants_received(), c.grants.size()) << c.name;  // every grant counts
  }
}

// Credit comes back for the larger of the peer's consumed total and what the sender's mode counts
// settled (acknowledged or given up), never above the bytes sent: either alone covers only bytes the
// peer took or the sender gave up.
TEST_F(StreamTableTest, CreditComesBackForTheLargerOfConsumedAndSettled) {
  table->open_stream_entry(1, true, 1, 10'000);
  auto e = table->find_stream(1);
  for (int i = 0; i < 3; ++i) consume(1, 1000);  // packets 0, 1, 2; 1 given up
  EXPECT_TRUE(e->apply_credit_grant(1000, 1000));
  EXPECT_EQ(e->credit_available(), 8000u);
  EXPECT_TRUE(e->acknowledge_settled(2000)) << "1 given up";
  EXPECT_EQ(e->credit_available(), 9000u);
  EXPECT_EQ(e->grants_received(), 1u) << "a settled acknowledgement is no grant";
  EXPECT_TRUE(e->apply_credit_grant(2000, 3000)) << "2 acknowledged, its bytes not yet counted by the peer";
  EXPECT_EQ(e->credit_available(), 10'000u);
  EXPECT_FALSE(e->apply_credit_grant(4000, 0)) << "never above the bytes sent";
  EXPECT_EQ(e->bytes_acknowledged(), 3000u);
}

// The peer's acknowledgement can come before the sender records a packet (the send completes after
// the datagram left): recording it then counts it settled and returns its credit at once, not at a
// next grant that an idle stream never gets.
TEST_F(StreamTableTest, APacketAcknowledgedBeforeItIsRecordedReturnsItsCreditWhenRecorded) {
  constexpr size_t kPayload = 1000;
  constexpr uint32_t kCost = kPayload + kHeaderLen + kPacketTagLen;
  table->open_stream_entry(1, true, 1, 10 * kCost);
  auto e = table->find_stream(1);
  auto packet = [](uint64_t sequence) {
    return SentPacket{sequence, 1, SharedBytes::zeroed(kPayload), 1, FLAG_RELIABLE};
  };
  for (uint64_t s = 0; s < 3; ++s) EXPECT_EQ(consume(1, kCost), s);
  EXPECT_FALSE(e->record_sent(packet(0)));
  EXPECT_FALSE(e->record_sent(packet(1)));
  // The grant acknowledges all three; packet 2 is still to be recorded.
  const uint64_t settled = e->with_mode([](ReliabilityMode& m) {
    m.on_cumulative_ack(3);
    return m.settled_bytes();
  });
  EXPECT_EQ(settled, 2u * kCost);
  EXPECT_TRUE(e->apply_credit_grant(2u * kCost, settled));
  EXPECT_EQ(e->credit_available(), 9u * kCost) << "the peer has not counted packet 2 yet";
  EXPECT_TRUE(e->record_sent(packet(2)));
  EXPECT_EQ(e->credit_available(), 10u * kCost);
  EXPECT_EQ(e->with_mode([](ReliabilityMode& m) { return m.has_in_flight(); }), false);
}

TEST_F(StreamTableTest, SweepRemovesIdleStreams) {
  for (uint64_t id : {1, 2, 3}) table->open_stream_entry(id, false, 1, 0);
  clock.advance(20s);
  consume(2, 0);  // stream 2 was active
  clock.advance(11s);
  table->sweep_idle_streams(30'000'000'000, 100);
  EXPECT_EQ(table->stream_count(), 1u);
  EXPECT_NE(table->find_stream(2), nullptr);
  EXPECT_TRUE(table->was_recently_closed(1));
  EXPECT_TRUE(table->was_recently_closed(3));
  EXPECT_FALSE(table->was_recently_closed(2));
  table->sweep_idle_streams(30'000'000'000, 100);  // exactly 30 s idle is not beyond the timeout
  clock.advance(19s);
  table->sweep_idle_streams(30'000'000'000, 100);
  EXPECT_EQ(table->stream_count(), 1u);
  clock.advance(1ns);
  table->sweep_idle_streams(30'000'000'000, 100);
  EXPECT_EQ(table->stream_count(), 0u);
}

TEST_F(StreamTableTest, SweepEvictsTheLeastRecentlyActiveOverTheLimit) {
  for (uint64_t id = 0; id < 12; ++id) {
    table->open_stream_entry(id, false, 1, 0);
    clock.advance(1ms);
  }
  consume(0, 0);  // stream 0 becomes the most recently active
  table->sweep_idle_streams(StreamTable::kUnboundedTimeout, 10);
  EXPECT_EQ(table->stream_count(), 10u);
  EXPECT_NE(table->find_stream(0), nullptr);
  EXPECT_EQ(table->find_stream(1), nullptr);
  EXPECT_EQ(table->find_stream(2), nullptr);
  EXPECT_TRUE(table->was_recently_closed(1));
  table->sweep_idle_streams(StreamTable::kUnboundedTimeout, 0);
  EXPECT_EQ(table->stream_count(), 0u);
}

TEST_F(StreamTableTest, SweepQueuesResetsForStreamsThePeerWaitsOn) {
  table->open_stream_entry(1, true, 1, 0);  // has a receive gap
  table->open_stream_entry(2, true, 1, 0);  // holds a packet
  table->open_stream_entry(3, true, 1, 0);  // clean
  table->find_stream(1)->with_mode([](ReliabilityMode& m) { return m.on_receive(4); });
  table->hold_packet(*table->find_stream(2), held(7, 1));
  table->queue_stream_reset(1);  // already pending: not queued twice
  clock.advance(1s);
  table->sweep_idle_streams(0, 100);
  EXPECT_EQ(table->stream_count(), 0u);
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_THAT(table->take_pending_resets(), UnorderedElementsAre(1u, 2u));
  EXPECT_TRUE(table->take_pending_resets().empty());
  table->queue_stream_reset(1);
  EXPECT_THAT(table->take_pending_resets(), UnorderedElementsAre(1u));
}

TEST_F(StreamTableTest, CloseRecordsOfManyDistinctIdsStayBounded) {
  // Five hundred distinct ids closed per second for twenty seconds: only about two seconds'
  // worth may stay, whether or not anyone looks the ids up again.
  uint64_t id = 0;
  size_t peak = 0;
  for (int second = 0; second < 20; ++second) {
    for (int i = 0; i < 500; ++i) {
      ++id;
      table->close_stream(id, kSession, table->open_stream_entry(id, false, 1, 0));
      peak = std::max(peak, table->closed_record_count());
    }
    clock.advance(1s);
  }
  EXPECT_LE(peak, 2u * 1000u + 64u);
  clock.advance(2s);
  table->sweep_idle_streams(StreamTable::kUnboundedTimeout, 1000);
  EXPECT_EQ(table->closed_record_count(), 0u);
}

TEST(SaturatingTimeout, ConvertsAndSaturates) {
  EXPECT_EQ(saturating_timeout_ns(30, 5), 30'000'000'005u);
  EXPECT_EQ(saturating_timeout_ns(0, 999'999'999), 999'999'999u);
  EXPECT_EQ(saturating_timeout_ns(18'446'744'073, 709'551'615), StreamTable::kUnboundedTimeout);
  EXPECT_EQ(saturating_timeout_ns(18'446'744'073, 709'551'616), StreamTable::kUnboundedTimeout);
  EXPECT_EQ(saturating_timeout_ns(~uint64_t{0}, 0), StreamTable::kUnboundedTimeout);
}

}  // namespace
}  // namespace qel::wire
