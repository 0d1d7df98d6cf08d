// The peer table: what a heartbeat does to a peer's entry in each state, and the liveness sweep
// that lowers silent peers and reports the dead ones.
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

struct PeerTableTest : ::testing::Test {
  ManualClock clock;
  std::vector<PeerEvent> ups;
  std::vector<PeerEvent> downs;
  PeerTable table{PeerTableSettings{}, clock, [this](const PeerEvent& e) { downs.push_back(e); },
                  [this](const PeerEvent& e) { ups.push_back(e); }};

  // Silence of `periods` liveness intervals, then a sweep.
  void silence(int periods) {
    clock.advance(30s * periods);
    table.sweep_liveness();
  }
};

TEST_F(PeerTableTest, TheFirstHeartbeatCreatesAnAliveEntry) {
  table.touch(5, v4(1), 77);
  const auto e = table.get(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, PeerState::Alive);
  EXPECT_EQ(e->heartbeats, 1u);
  EXPECT_EQ(e->session_id, 77u);
  EXPECT_EQ(e->incarnation, 0u);
  EXPECT_EQ(e->first_seen, clock.now());
  EXPECT_EQ(e->last_seen, clock.now());
  EXPECT_EQ(table.added(), 1u);
  EXPECT_FALSE(table.get(6));
}

TEST_F(PeerTableTest, TouchOfASuspectPeerMakesItAliveWithoutIncarnationOrHook) {
  table.touch(5, v4(1), 77);
  silence(2);
  ASSERT_EQ(table.get(5)->state, PeerState::Suspect);
  ASSERT_EQ(table.get(5)->missed, 2u);
  table.touch(5, v4(2), 78);
  const auto e = table.get(5);
  EXPECT_EQ(e->state, PeerState::Alive);
  EXPECT_EQ(e->missed, 0u);
  EXPECT_EQ(e->incarnation, 0u);
  EXPECT_EQ(e->heartbeats, 2u);
  EXPECT_EQ(e->address, v4(2));
  EXPECT_EQ(e->session_id, 78u);
  EXPECT_TRUE(ups.empty());
  EXPECT_EQ(table.revived(), 0u);
}

TEST_F(PeerTableTest, TouchOfADeadPeerTakesANewIncarnationAndCallsTheUpHookOnce) {
  table.touch(5, v4(1), 77);
  silence(3);
  ASSERT_EQ(downs.size(), 1u);
  const uint64_t death = downs[0].incarnation;
  EXPECT_EQ(downs[0].kind, PeerEvent::Kind::Down);
  EXPECT_EQ(downs[0].node_id, 5u);
  EXPECT_EQ(downs[0].session_id, 77u);
  EXPECT_EQ(table.get(5)->state, PeerState::Dead);
  EXPECT_EQ(table.get(5)->incarnation, death);

  table.touch(5, v4(3), 0);  // session unknown: the stored one is kept and reported
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].kind, PeerEvent::Kind::Up);
  EXPECT_EQ(ups[0].node_id, 5u);
  EXPECT_EQ(ups[0].session_id, 77u);
  EXPECT_EQ(ups[0].address, v4(3));
  EXPECT_GT(ups[0].incarnation, death);
  EXPECT_EQ(table.get(5)->incarnation, ups[0].incarnation);
  EXPECT_EQ(table.get(5)->session_id, 77u);
  EXPECT_EQ(table.revived(), 1u);

  table.touch(5, v4(3), 0);  // alive again: no second call
  EXPECT_EQ(ups.size(), 1u);
}

TEST_F(PeerTableTest, TheUpHookMayReadTheTable) {
  std::optional<PeerEntry> seen;
  PeerTable* self = nullptr;
  PeerTable t(PeerTableSettings{}, clock, {}, [&](const PeerEvent& e) { seen = self->get(e.node_id); });
  self = &t;
  t.touch(5, v4(1), 1);
  clock.advance(90s);
  t.sweep_liveness();
  t.touch(5, v4(1), 1);  // would deadlock if the hook ran under the shard lock
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, PeerState::Alive);
}

TEST_F(PeerTableTest, TheSweepCountsWholeIntervalsAndReportsEachDeathOnce) {
  table.touch(1, v4(1), 10);
  clock.advance(30s);
  table.touch(2, v4(2), 20);
  clock.advance(29s);  // peer 1: 59 s silent (1 interval), peer 2: 29 s
  table.sweep_liveness();
  EXPECT_EQ(table.get(1)->missed, 1u);
  EXPECT_EQ(table.get(1)->state, PeerState::Alive);
  EXPECT_EQ(table.get(2)->missed, 0u);

  clock.advance(1s);  // peer 1: exactly 60 s
  EXPECT_EQ(table.sweep_liveness().suspected, 1u);
  EXPECT_EQ(table.get(1)->state, PeerState::Suspect);

  clock.advance(30s);  // peer 1: 90 s, peer 2: 60 s
  const LivenessSweep s = table.sweep_liveness();
  EXPECT_EQ(s.declared_dead, 1u);
  EXPECT_EQ(table.get(1)->state, PeerState::Dead);
  EXPECT_EQ(table.get(2)->state, PeerState::Suspect);

  clock.advance(300s);
  table.sweep_liveness();  // peer 2 dies; peer 1 is already dead and not reported again
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].node_id, 1u);
  EXPECT_EQ(downs[1].node_id, 2u);
  EXPECT_NE(downs[0].incarnation, downs[1].incarnation);
  EXPECT_EQ(table.declared_dead(), 2u);
}

// Silence measured in liveness intervals; the state after one sweep at that silence.
TEST_F(PeerTableTest, TheSweepStateFollowsWholeMissedIntervals) {
  struct Case {
    Nanos silence;
    PeerState state;
    uint32_t missed;
  };
  const Case cases[] = {
      {0s, PeerState::Alive, 0},   {30s, PeerState::Alive, 0},       {45s, PeerState::Alive, 1},
      {59s, PeerState::Alive, 1},  {60s, PeerState::Suspect, 2},     {89s, PeerState::Suspect, 2},
      {90s, PeerState::Dead, 3},   {3000s, PeerState::Dead, 100},
  };
  for (const Case& c : cases) {
    ManualClock fresh;
    std::vector<PeerEvent> dead;
    PeerTable t(PeerTableSettings{}, fresh, [&](const PeerEvent& e) { dead.push_back(e); });
    t.touch(5, v4(1), 1);
    fresh.advance(c.silence);
    t.sweep_liveness();
    EXPECT_EQ(t.get(5)->state, c.state) << c.silence.count();
    EXPECT_EQ(t.get(5)->missed, c.missed) << c.silence.count();
    EXPECT_EQ(dead.size(), c.state == PeerState::Dead ? 1u : 0u) << c.silence.count();
  }
}

TEST_F(PeerTableTest, WithoutAHookPeersStillChangeState) {
  PeerTable quiet(PeerTableSettings{}, clock);
  quiet.touch(5, v4(1), 1);
  clock.advance(60s);
  EXPECT_EQ(quiet.sweep_liveness().suspected, 1u);
  clock.advance(30s);
  EXPECT_EQ(quiet.sweep_liveness().declared_dead, 1u);
  EXPECT_EQ(quiet.get(5)->state, PeerState::Dead);
  EXPECT_EQ(quiet.declared_dead(), 1u);
}

TEST_F(PeerTableTest, ASecondDeathAfterARevivalTakesALargerNumber) {
  table.touch(5, v4(1), 1);
  silence(3);
  table.touch(5, v4(1), 1);
  silence(3);
  ASSERT_EQ(downs.size(), 2u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_LT(downs[0].incarnation, ups[0].incarnation);
  EXPECT_LT(ups[0].incarnation, downs[1].incarnation);
}

TEST_F(PeerTableTest, RemovalKeepsAPeerThatCameBackOnAnotherSessionOrWasHeardAgain) {
  table.touch(5, v4(1), 50);
  table.touch(6, v4(2), 60);
  table.touch(7, v4(3), 0);
  silence(3);
  const std::vector<DeadPeer> dead = table.dead_peers();
  EXPECT_EQ(dead.size(), 3u);

  EXPECT_FALSE(table.remove(5, 51)) << "the entry records another session";
  EXPECT_TRUE(table.remove(5, 50));
  EXPECT_TRUE(table.remove(7, 0)) << "no session given: removed whatever it records";
  EXPECT_FALSE(table.remove(7, 0));
  EXPECT_EQ(table.removed(), 2u);

  const MonoTime cutoff = clock.now();
  table.touch(6, v4(2), 60);  // heard again: alive, and last heard at the cutoff
  EXPECT_FALSE(table.remove_dead_since(6, cutoff + 1s));
  silence(3);
  EXPECT_FALSE(table.remove_dead_since(6, cutoff)) << "last heard at the cutoff, not before";
  EXPECT_TRUE(table.remove_dead_since(6, cutoff + 1ns));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PeerTableTest, AReturningNodeNumbersItsTransitionsAboveItsEarlierLife) {
  table.touch(5, v4(1), 1);
  silence(3);
  const uint64_t first_death = downs.at(0).incarnation;
  ASSERT_TRUE(table.remove(5, 1));
  EXPECT_FALSE(table.incarnation_is(5, first_death));

  table.touch(5, v4(1), 2);  // back, as a new entry
  EXPECT_EQ(table.get(5)->incarnation, 0u);
  EXPECT_FALSE(table.incarnation_is(5, first_death)) << "an event of its earlier life never matches";
  silence(3);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_GT(downs[1].incarnation, first_death);
}

// The peer's heartbeat interval as the spacing of its heartbeats shows it: nothing before the
// second, then the middle one of the last three gaps (of two, the shorter), so one gap made longer
// (a heartbeat lost on the way, a pause) or shorter (a heartbeat held up behind the next) moves
// nothing. A session install names a session but hears no heartbeat.
TEST_F(PeerTableTest, ThePaceOfAPeersHeartbeatsIsTheMiddleOfItsLastThreeGaps) {
  struct Case {
    const char* what;
    std::vector<Nanos> gaps;  // between successive heartbeats
    std::optional<Nanos> interval;
  };
  const Case cases[] = {
      {"one heartbeat", {}, std::nullopt},
      {"two", {5s}, Nanos(5s)},
      {"one lost on the way", {5s, 10s}, Nanos(5s)},
      {"a pause of 40 s among steady ones", {5s, 5s, 40s}, Nanos(5s)},
      {"one held up behind the next", {5s, 4900ms, 100ms}, Nanos(4900ms)},
      {"the peer slowed down", {500ms, 500ms, 5s, 5s}, Nanos(5s)},
      {"the peer sped up", {5s, 5s, 500ms, 500ms}, Nanos(500ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerTable t(PeerTableSettings{}, clock);
    t.note_session(5, v4(1), 7);
    clock.advance(2s);
    t.touch(5, v4(1), 7);
    for (Nanos gap : c.gaps) {
      clock.advance(gap);
      t.touch(5, v4(1), 7);
    }
    EXPECT_EQ(t.get(5)->pace.interval(), c.interval);
    t.note_session(5, v4(2), 8);
    EXPECT_EQ(t.get(5)->pace.interval(), c.interval) << "an install keeps it";
  }
}

TEST_F(PeerTableTest, TouchOfAKnownPeerDoesNotAllocate) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  PeerTable quiet(PeerTableSettings{}, clock);
  quiet.touch(5, v4(1), 1);
  qel::testing::AllocationCounter allocs;
  for (int i = 0; i < 100; ++i) quiet.touch(5, v4(2), static_cast<uint64_t>(i));
  EXPECT_EQ(allocs.count(), 0u);
}

TEST_F(PeerTableTest, ConcurrentTouchesCountEveryHeartbeat) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) table.touch(static_cast<uint64_t>(i % 10), v4(1), 1);
    });
  }
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  for (uint64_t n = 0; n < 10; ++n) total += table.get(n)->heartbeats;
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(table.added(), 10u);
}

}  // namespace
}  // namespace qel::mesh
