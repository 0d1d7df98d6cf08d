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

// One loss of a peer's session reaches the down hook once, whichever finds it first: the sweep
// declaring the peer dead on that session, or the node taking the session away itself
// (`report_lost`). A peer heard again in between, or a session other than the one reported, is a
// new departure. The sweep's report that the hook gives back (`hold_report`: a run about to be
// replaced) is reported once after all, by whichever comes: the node's next taking of that
// session, or, when a taking came while the report was held (it found the loss reported, and left
// the entry marked or took it away), the hook at once (a hold that says "now"); nothing when the
// peer was heard again or replaced by then.
TEST_F(PeerTableTest, OneLossOfASessionReachesTheDownHookOnceWhicheverPathFindsIt) {
  enum class Step { Sweep, Taken, Heartbeat, NewSession, Remove, Hold };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // after a first heartbeat on session 77; `Taken` takes the entry's session
    size_t downs;             // with the holds that said "now"
    size_t holds_now = 0;
  };
  using enum Step;
  const Case cases[] = {
      {"the sweep, then the same session taken", {Step::Sweep, Step::Taken}, 1},
      {"taken, then a sweep before the entry left", {Step::Taken, Step::Sweep}, 1},
      {"taken twice", {Step::Taken, Step::Taken}, 1},
      {"the sweep, heard again, then taken", {Step::Sweep, Step::Heartbeat, Step::Taken}, 2},
      {"taken, a new session before the entry left, then the sweep", {Step::Taken, Step::NewSession, Step::Sweep}, 2},
      {"the sweep, a new session while dead, that one taken", {Step::Sweep, Step::NewSession, Step::Taken}, 2},
      {"the sweep, heard again, the sweep again", {Step::Sweep, Step::Heartbeat, Step::Sweep}, 2},
      {"taken, the entry gone, back on a new session, taken",
       {Step::Taken, Step::Remove, Step::NewSession, Step::Taken},
       2},
      {"the sweep, held, then taken", {Sweep, Hold, Taken}, 2},
      {"the sweep, held, then taken twice", {Sweep, Hold, Taken, Taken}, 2},
      {"the sweep, held, swept again, then taken", {Sweep, Hold, Sweep, Taken}, 2},
      {"the sweep, taken while the report was held", {Sweep, Taken, Hold}, 2, 1},
      {"the sweep, taken and the entry removed while held", {Sweep, Taken, Remove, Hold}, 2, 1},
      {"the sweep, taken twice while the report was held", {Sweep, Taken, Taken, Hold}, 2, 1},
      {"the sweep, held twice, then taken", {Sweep, Hold, Hold, Taken}, 2},
      {"the sweep, held, never taken", {Sweep, Hold}, 1},
      {"the sweep, held, heard again", {Sweep, Hold, Heartbeat}, 1},
      {"the sweep, heard again, then held", {Sweep, Heartbeat, Hold}, 1},
      {"the sweep, held, replaced by a new session", {Sweep, Hold, NewSession}, 1},
      {"the sweep, held, replaced, the new session taken", {Sweep, Hold, NewSession, Taken}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    downs.clear();
    PeerTable t(PeerTableSettings{}, clock, [this](const PeerEvent& e) { downs.push_back(e); });
    uint64_t session = 77;
    t.touch(5, v4(1), session);
    size_t holds_now = 0;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::Hold: holds_now += t.hold_report(5, 77) ? 1 : 0; break;
        case Step::Sweep:
          clock.advance(100s);
          t.sweep_liveness();
          break;
        case Step::Taken:
          t.report_lost(PeerEvent{5, session, 0, v4(1), PeerEvent::Kind::Down, true});
          break;
        case Step::Heartbeat: t.touch(5, v4(1), session); break;
        case Step::NewSession:
          ++session;
          t.note_session(5, v4(2), session);
          break;
        case Step::Remove: ASSERT_TRUE(t.remove(5, 0)); break;
      }
    }
    EXPECT_EQ(downs.size() + holds_now, c.downs);
    EXPECT_EQ(holds_now, c.holds_now);
  }

  // A session no entry records (the peer was never heard by heartbeat) is news each time; so is an
  // event that names no session.
  downs.clear();
  table.report_lost(PeerEvent{6, 60, 0, v4(2), PeerEvent::Kind::Down, true});
  table.report_lost(PeerEvent{6, 60, 0, v4(2), PeerEvent::Kind::Down, true});
  table.touch(7, v4(3), 70);
  table.report_lost(PeerEvent{7, 0, 0, v4(3), PeerEvent::Kind::Down, true});
  table.report_lost(PeerEvent{7, 0, 0, v4(3), PeerEvent::Kind::Down, true});
  EXPECT_EQ(downs.size(), 4u);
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

// A session installed for a peer takes its entry's session and address. Its times go only after
// a pause: when the entry is silent past the dead mark and no sweep holds it dead (the node did not
// sweep meanwhile), the peer's liveness starts afresh, as for a new peer, so the first sweep back
// finds the peer that just made a session alive. An entry a sweep saw (dead, or not yet at the dead
// mark) keeps its times: a session its peer never speaks on is held dead all the same.
TEST_F(PeerTableTest, AnInstallAfterAPauseStartsThePeersLivenessAfresh) {
  struct Case {
    const char* name;
    Nanos silent_before_install;  // since the last heartbeat
    bool swept_before_install;    // the sweep ran at that silence
    bool afresh;
  };
  const Case cases[] = {
      {"quiet less than the dead mark", 89s, false, false},
      {"quiet less than the dead mark, swept", 89s, true, false},
      {"unswept at the dead mark", 90s, false, true},
      {"unswept past the teardown", 1000s, false, true},
      {"held dead by a sweep", 90s, true, false},
      {"held dead long since", 1000s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock fresh;
    std::vector<PeerEvent> dead;
    PeerTable t(PeerTableSettings{}, fresh, [&](const PeerEvent& e) { dead.push_back(e); });
    t.touch(5, v4(1), 10);
    t.touch(5, v4(1), 10);
    const MonoTime heard = fresh.now();
    fresh.advance(c.silent_before_install);
    if (c.swept_before_install) t.sweep_liveness();
    const size_t deaths_before = dead.size();
    const PeerState state_before = t.get(5)->state;
    t.note_session(5, v4(2), 11);

    const PeerEntry e = *t.get(5);
    EXPECT_EQ(e.session_id, 11u);
    EXPECT_EQ(e.address, v4(2));
    if (c.afresh) {
      EXPECT_EQ(e.last_seen, fresh.now());
      EXPECT_EQ(e.first_seen, fresh.now());
      EXPECT_EQ(e.heartbeats, 0u) << "made again by the install";
      EXPECT_EQ(e.state, PeerState::Alive);
      EXPECT_EQ(e.pace.last, heard) << "the pace of the peer's heartbeats stays";
    } else {
      EXPECT_EQ(e.last_seen, heard);
      EXPECT_EQ(e.heartbeats, 2u);
      EXPECT_EQ(e.state, state_before);
    }
    // The first sweep after the install.
    t.sweep_liveness();
    EXPECT_EQ(t.get(5)->state == PeerState::Dead, !c.afresh && c.silent_before_install >= 90s);
    if (c.afresh) {
      EXPECT_EQ(dead.size(), deaths_before) << "the peer that just made a session is not reported dead";
      // Nothing heard on the session for three intervals: held dead as any silent session.
      fresh.advance(90s);
      t.sweep_liveness();
      EXPECT_EQ(t.get(5)->state, PeerState::Dead);
      ASSERT_EQ(dead.size(), deaths_before + 1);
      EXPECT_EQ(dead.back().session_id, 11u);
    }
  }
}

// The sweep says when it follows a pause: the one before it (or the table's making) lies the dead
// mark or more ago, as long as the node's peers wait on it.
TEST_F(PeerTableTest, TheSweepSaysWhenItFollowsAPause) {
  EXPECT_FALSE(table.sweep_follows_pause());
  clock.advance(89s);
  EXPECT_FALSE(table.sweep_follows_pause());
  EXPECT_FALSE(table.sweep_liveness().after_pause);
  EXPECT_EQ(table.last_sweep(), clock.now());
  clock.advance(90s);
  EXPECT_TRUE(table.sweep_follows_pause());
  EXPECT_TRUE(table.sweep_liveness().after_pause);
  EXPECT_FALSE(table.sweep_follows_pause()) << "that sweep was the one after the pause";
  clock.advance(5s);
  EXPECT_FALSE(table.sweep_liveness().after_pause);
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

TEST_F(PeerTableTest, AHeartbeatThatWaitedInTheSocketCountsAsHeardWhenItArrived) {
  table.touch(5, v4(1), 77);
  // Stopped for 100 s: the last heartbeat the peer sent before it gave this node up arrived 35 s
  // in, and is read on waking. The peer has been silent 65 s since, and the sweep says so.
  clock.advance(100s);
  table.touch(5, v4(1), 77, 65s);
  EXPECT_EQ(table.get(5)->last_seen, clock.now() - 65s);
  table.sweep_liveness();
  EXPECT_EQ(table.get(5)->state, PeerState::Suspect);
  // One that waited longer than the last one heard takes nothing back.
  table.touch(5, v4(1), 77, 80s);
  EXPECT_EQ(table.get(5)->last_seen, clock.now() - 65s);
  EXPECT_EQ(table.get(5)->state, PeerState::Alive);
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
