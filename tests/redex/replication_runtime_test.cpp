#include "src/adapter/qel/redex/replication_channel.hpp"
#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "src/adapter/qel/redex/index_entry.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;
using test::append_tagged;
using test::HubMessage;
using test::only;
using test::pinned;
using test::ReplicationHub;
using test::same_events;

void append_events(RedexFile& file, size_t count, size_t size = 100) {
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(test::payload(std::string(size, static_cast<char>('a' + i % 26))));
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

Heartbeat heartbeat(const ReplicationHub& hub, uint64_t next_seq, R role) {
  return Heartbeat{hub.channel, next_seq, 0, static_cast<uint8_t>(role)};
}

// A follower that has followed nobody for three periods of its ticks (and still does): its next
// tick stands for election. What it sent is dropped.
void leaderless_for_three_periods(ReplicationHub& h, uint64_t id) {
  h.tick(id);
  h.rt.clock.advance(3s);
  (void)h.take();
}

struct HubTest : ::testing::Test {
  test::ManualRuntime rt;
  ReplicationHub hub{rt};
};

TEST_F(HubTest, AFollowerAsksWhileItsLeaderIsLiveAndStandsForElectionAtThreeSilentPeriods) {
  auto a = hub.add(1, pinned({1, 2}));
  hub.step(1, R::Follower, 0);
  a->set_leader(2);
  hub.hand({2, 1, heartbeat(hub, 10, R::Leader)});

  rt.clock.advance(2900ms);
  hub.tick(1);
  auto sent = hub.take();
  const auto requests = only<SyncRequest>(sent);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].since_seq, 0u);
  EXPECT_EQ(requests[0].max_bytes, kCatchupMaxBytes);
  EXPECT_EQ(only<Heartbeat>(sent).size(), 1u);
  EXPECT_EQ(a->coordinator()->role(), R::Follower);
  EXPECT_EQ(a->stats()->get(ReplicationStats::FollowerLagUs), 2'900'000u);

  rt.clock.advance(100ms);
  hub.tick(1);
  EXPECT_EQ(only<SyncRequest>(hub.take()).size(), 0u);
  // Candidate, then (a member, hearing nobody live) elected at latency zero.
  EXPECT_EQ(a->stats()->get(ReplicationStats::LeadersLost), 1u);
  EXPECT_EQ(a->coordinator()->role(), R::Leader);
  EXPECT_FALSE(a->leader().has_value());
}

TEST_F(HubTest, ElectionByLatencyThenByIdAndANonMemberWithNoLiveMemberStaysCandidate) {
  struct Case {
    const char* what;
    std::map<uint64_t, Nanos> rtt;
    R role_after;
  };
  const Case cases[] = {
      {"lowest latency wins (another member: follow)", {{2, 5ms}, {3, 2ms}}, R::Follower},
      {"equal latency: lower id", {{2, 2ms}, {3, 2ms}}, R::Follower},
      {"no latency known: both at the maximum, lower id", {}, R::Follower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime local;
    ReplicationHub h(local);
    h.rtt = c.rtt;
    auto a = h.add(1, pinned({2, 3}));  // node 1 is not a member
    h.step(1, R::Follower, 0);
    leaderless_for_three_periods(h, 1);
    h.hand({2, 1, heartbeat(h, 0, R::Follower)});
    h.hand({3, 1, heartbeat(h, 0, R::Follower)});
    h.tick(1);
    EXPECT_EQ(a->coordinator()->role(), c.role_after);
    EXPECT_EQ(a->stats()->get(ReplicationStats::LeadersLost), 1u);
  }

  // Nobody live and not a member: Candidate until something changes.
  auto lone = hub.add(1, pinned({2, 3}));
  hub.step(1, R::Follower, 0);
  hub.tick(1);  // heartbeats as Follower, following nobody
  EXPECT_EQ(lone->coordinator()->role(), R::Follower);
  rt.clock.advance(2999ms);
  hub.tick(1);
  EXPECT_EQ(lone->coordinator()->role(), R::Follower);
  EXPECT_EQ(only<Heartbeat>(hub.take()).size(), 4u);
  rt.clock.advance(1ms);
  hub.tick(1);  // three periods without a leader: Candidate
  EXPECT_EQ(lone->coordinator()->role(), R::Candidate);
  EXPECT_EQ(only<Heartbeat>(hub.take()).size(), 2u);
  rt.clock.advance(1s);
  hub.tick(1);
  EXPECT_EQ(lone->coordinator()->role(), R::Candidate);
  EXPECT_TRUE(hub.take().empty());
}

// A member that has just joined and follows nobody stands only once it has heard every other
// member since, or its start-up grace is over; a leader's heartbeat it hears meanwhile it follows.
TEST_F(HubTest, AMemberThatHasJustJoinedStandsOnlyOnceItHasHeardEveryMemberOrItsGraceIsOver) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, R>> heard;  // heartbeats handed at the start
    R at_three_periods;
    R at_grace;
  };
  const Case cases[] = {
      {"every other member heard, none leads: stands after three periods",
       {{2, R::Follower}, {3, R::Follower}}, R::Leader, R::Leader},
      {"one member not heard (its session not up yet): waits out the grace", {{2, R::Follower}}, R::Follower,
       R::Leader},
      {"nobody heard: waits out the grace", {}, R::Follower, R::Leader},
      {"the leader heard: follows it", {{3, R::Leader}}, R::Follower, R::Follower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime local;
    ReplicationHub h(local);
    h.startup_grace = 10s;
    auto a = h.add(1, pinned({1, 2, 3}));
    h.step(1, R::Follower, 0);
    h.tick(1);  // joined
    for (const auto& [id, role] : c.heard) h.hand({id, 1, heartbeat(h, 0, role)});
    // A leader goes on heartbeating; the others are not heard again.
    const auto leader_beats = [&] {
      for (const auto& [id, role] : c.heard) {
        if (role == R::Leader) h.hand({id, 1, heartbeat(h, 0, role)});
      }
    };
    local.clock.advance(3s);
    leader_beats();
    h.tick(1);
    EXPECT_EQ(a->coordinator()->role(), c.at_three_periods);
    if (a->coordinator()->role() == R::Follower) {
      local.clock.advance(7s);
      leader_beats();
      h.tick(1);
    }
    EXPECT_EQ(a->coordinator()->role(), c.at_grace);
  }

  // The grace is for joining: a member that loses its leader later stands after three periods.
  hub.startup_grace = 10s;
  auto b = hub.add(1, pinned({1, 2, 3}));
  hub.step(1, R::Follower, 0);
  hub.tick(1);
  hub.hand({2, 1, heartbeat(hub, 0, R::Leader)});
  rt.clock.advance(11s);
  hub.hand({2, 1, heartbeat(hub, 0, R::Leader)});
  hub.tick(1);
  EXPECT_EQ(b->leader(), std::optional<uint64_t>(2));
  hub.hand({2, 1, heartbeat(hub, 0, R::Follower)});  // it stepped down: nobody to follow
  hub.tick(1);
  rt.clock.advance(3s);
  hub.tick(1);
  EXPECT_EQ(b->coordinator()->role(), R::Leader);
}

// Whatever arrives from the leader shows it is there, also while this runtime is busy with
// something else; and while the parts of a response come in, the tick does not ask again.
TEST_F(HubTest, TheLeaderIsHeardInEachMessageAndAResponseComingInPartsIsNotAskedForAgain) {
  auto a = hub.add(1, pinned({1, 2}));
  hub.step(1, R::Follower, 0);
  a->set_leader(2);
  hub.hand({2, 1, heartbeat(hub, 10, R::Leader)});
  hub.tick(1);
  ASSERT_EQ(only<SyncRequest>(hub.take()).size(), 1u);

  rt.clock.advance(2500ms);
  a->note_heard(2);
  a->note_heard(9);  // not a member: nothing to refresh
  rt.clock.advance(1s);
  a->note_response_progress(2);
  hub.tick(1);  // 3.5 s after the heartbeat, 0 after the last part
  EXPECT_EQ(a->coordinator()->role(), R::Follower);
  EXPECT_TRUE(only<SyncRequest>(hub.take()).empty());
  EXPECT_EQ(a->peer_view().entries.count(9), 0u);

  rt.clock.advance(999ms);
  hub.tick(1);
  EXPECT_TRUE(only<SyncRequest>(hub.take()).empty());
  rt.clock.advance(1ms);  // a period without a part: the response is lost, ask again
  hub.tick(1);
  EXPECT_EQ(only<SyncRequest>(hub.take()).size(), 1u);
}

// An ask the leader has not begun to answer is not made again at the next tick: the leader is
// given three periods (as long as it may be silent) before the follower asks once more. An answer
// (here a refusal that says to ask again) ends the wait at once, an answer to an older ask does not.
TEST_F(HubTest, AnAskNotAnsweredYetIsMadeAgainOnlyAfterThreePeriods) {
  auto a = hub.add(1, pinned({1, 2}));
  hub.step(1, R::Follower, 0);
  a->set_leader(2);
  const auto live_leader = [&] { hub.hand({2, 1, heartbeat(hub, 10, R::Leader)}); };
  const auto asks = [&] { return only<SyncRequest>(hub.take()); };
  live_leader();
  hub.tick(1);
  const auto first = asks();
  ASSERT_EQ(first.size(), 1u);

  for (int i = 0; i < 2; ++i) {
    rt.clock.advance(1s);
    live_leader();
    hub.tick(1);
    EXPECT_TRUE(asks().empty()) << "tick " << i + 1 << " after the ask";
  }
  rt.clock.advance(999ms);
  live_leader();
  hub.tick(1);
  EXPECT_TRUE(asks().empty());
  rt.clock.advance(1ms);
  hub.tick(1);
  const auto second = asks();
  ASSERT_EQ(second.size(), 1u) << "three periods unanswered: asked again";
  EXPECT_NE(second[0].request_id, first[0].request_id);

  // The first ask's answer comes late: the second is still waited for.
  hub.hand({2, 1, SyncRefusal{"busy", hub.channel, 0, 0, first[0].request_id, RefusalReason::Throttled}});
  rt.clock.advance(1s);
  live_leader();
  hub.tick(1);
  EXPECT_TRUE(asks().empty());
  // Its own answer ends the wait: the next tick asks.
  hub.hand({2, 1, SyncRefusal{"busy", hub.channel, 0, 0, second[0].request_id, RefusalReason::Throttled}});
  rt.clock.advance(1s);
  live_leader();
  hub.tick(1);
  EXPECT_EQ(asks().size(), 1u);
}

TEST_F(HubTest, TwoLeadersWithEqualEndsLeaveTheLowerId) {
  auto a = hub.add(1, pinned({1, 2}));
  auto b = hub.add(2, pinned({1, 2}));
  for (uint64_t id : {1, 2}) {
    hub.step(id, R::Follower, 0);
    hub.step(id, R::Candidate, 1);
    hub.step(id, R::Leader, 2);
  }
  rt.clock.advance(1s);
  hub.tick(1);
  hub.tick(2);
  hub.deliver();
  EXPECT_EQ(a->coordinator()->role(), R::Leader);
  EXPECT_EQ(b->coordinator()->role(), R::Follower);
  EXPECT_EQ(b->leader(), 1u);

  // A leader that is ahead stays even with the higher id.
  test::ManualRuntime local;
  ReplicationHub h(local);
  auto c = h.add(1, pinned({1, 2}));
  auto d = h.add(2, pinned({1, 2}));
  append_events(*d->file(), 3);
  for (uint64_t id : {1, 2}) {
    h.step(id, R::Follower, 0);
    h.step(id, R::Candidate, 1);
    h.step(id, R::Leader, 2);
  }
  h.tick(1);
  h.tick(2);
  h.deliver();
  EXPECT_EQ(c->coordinator()->role(), R::Follower);
  EXPECT_EQ(d->coordinator()->role(), R::Leader);
}

TEST_F(HubTest, AChannelThatIsNotPinnedSendsNothingAndDropsEveryCommand) {
  ReplicationConfig config = pinned({});
  config.placement = PlacementStrategy::unpinned();
  auto a = hub.add(1, config);
  hub.step(1, R::Follower, 0);
  for (int i = 0; i < 5; ++i) {
    rt.clock.advance(1s);
    hub.tick(1);
  }
  hub.hand({2, 1, heartbeat(hub, 5, R::Leader)});
  hub.hand({2, 1, SyncRequest{hub.channel, 0, 1, 100, 0}});
  EXPECT_TRUE(hub.take().empty());
  EXPECT_TRUE(a->peer_view().entries.empty());
  // A heartbeat from outside the member list leaves the view alone on a pinned channel too.
  auto b = hub.add(3, pinned({3, 4}));
  hub.hand({9, 3, heartbeat(hub, 5, R::Leader)});
  EXPECT_TRUE(b->peer_view().entries.empty());
}

TEST_F(HubTest, NotLeaderMakesTheFollowerForgetItsLeader) {
  auto a = hub.add(1, pinned({1, 2}));
  auto b = hub.add(2, pinned({1, 2}));
  hub.step(1, R::Follower, 0);
  hub.step(2, R::Follower, 0);
  a->set_leader(2);
  hub.hand({2, 1, heartbeat(hub, 5, R::Leader)});  // what it said before it stepped down
  hub.tick(1);
  auto sent = hub.take();
  ASSERT_EQ(only<SyncRequest>(sent).size(), 1u);
  for (auto& m : sent) {
    if (std::holds_alternative<SyncRequest>(m.message)) hub.hand(std::move(m));
  }
  auto answers = hub.take();
  const auto refusals = only<SyncRefusal>(answers);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, RefusalReason::NotLeader);
  EXPECT_EQ(refusals[0].first_retained, 0u);
  EXPECT_EQ(refusals[0].text, "");
  EXPECT_EQ(a->pending().size(), 1u);
  for (auto& m : answers) hub.hand(std::move(m));
  EXPECT_FALSE(a->leader().has_value());
  EXPECT_EQ(a->pending().size(), 0u);
}

// A leader (node 2) over a memory file with `events`, a follower (node 1) following it.
struct Pair {
  Pair(ReplicationHub& hub, size_t events, std::shared_ptr<RedexFile> follower_file = nullptr, ApplyFn apply = {},
       ReplicationConfig config = pinned({1, 2}))
      : follower(hub.add(1, config, std::move(follower_file), std::move(apply))), leader(hub.add(2, config)) {
    if (events) append_events(*leader->file(), events);
    hub.step(1, R::Follower, 0);
    hub.step(2, R::Follower, 0);
    hub.step(2, R::Candidate, 1);
    hub.step(2, R::Leader, 2);
    follower->set_leader(2);
    hub.tick(2);  // the leader's heartbeat
    hub.deliver();
  }
  std::shared_ptr<ReplicationRuntime> follower;
  std::shared_ptr<ReplicationRuntime> leader;
};

TEST_F(HubTest, ALateResponseAndADuplicateAreDropped) {
  std::atomic<int> applies{0};
  const ApplyFn counting = [&](RedexFile& f, const wire::ChannelId& c, const SyncResponse& r) {
    ++applies;
    return f.apply_sync_response(c, r);
  };
  Pair p(hub, 4, nullptr, counting);
  hub.tick(1);
  for (auto& m : hub.take()) hub.hand(std::move(m));
  const auto responses = hub.take();
  ASSERT_EQ(only<SyncResponse>(responses).size(), 1u);

  // 30 s after its request: dropped, and its pending entry with it.
  rt.clock.advance(30s);
  for (auto m : responses) hub.hand(m);
  EXPECT_EQ(applies.load(), 0);
  EXPECT_EQ(p.follower->pending().size(), 0u);

  hub.tick(2);  // the leader is heard again
  hub.deliver();
  hub.tick(1);
  for (auto& m : hub.take()) hub.hand(std::move(m));
  const auto fresh = hub.take();
  for (auto m : fresh) hub.hand(m);
  for (auto m : fresh) hub.hand(m);  // a duplicate finds no pending entry
  EXPECT_EQ(applies.load(), 1);
  EXPECT_EQ(p.follower->file()->next_seq(), 4u);
  EXPECT_EQ(p.follower->coordinator()->causal_position(), 4u);
  EXPECT_EQ(p.leader->stats()->get(ReplicationStats::BytesServed), 2 * (47 + 4 * 112u));
}

TEST_F(HubTest, BatchCosts) {
  EXPECT_EQ(batch_cost(SyncResponse{}), 47u);
  SyncResponse two;
  two.entries = {{0, test::payload(std::string(100, 'x'))}, {1, test::payload(std::string(100, 'y'))}};
  EXPECT_EQ(batch_cost(two), 271u);
}

TEST_F(HubTest, AGapIsSkippedOnAMemoryFileAndLeftOnAPersistentOne) {
  // The leader retains 10..12 only; the follower is at 0.
  Pair memory(hub, 13);
  ASSERT_TRUE(memory.leader->file()->compact_to(10, memory.leader->file()->index_snapshot()[10].offset).ok());
  hub.tick(1);
  hub.deliver();
  EXPECT_EQ(memory.follower->file()->next_seq(), 13u);
  EXPECT_EQ(memory.follower->stats()->get(ReplicationStats::GapsSkipped), 1u);

  test::TempDir dir;
  test::ManualRuntime local;
  ReplicationHub h(local);
  auto persistent = test::fresh_persistent_file(StorageEnv::system(), dir / "chan", {}, local.clock, "events/replicated");
  Pair on_disk(h, 13, persistent);
  ASSERT_TRUE(on_disk.leader->file()->compact_to(10, on_disk.leader->file()->index_snapshot()[10].offset).ok());
  h.tick(1);
  h.deliver();
  EXPECT_EQ(persistent->next_seq(), 0u);
  EXPECT_EQ(on_disk.follower->stats()->get(ReplicationStats::GapsSkipped), 1u);
}

TEST_F(HubTest, AFailedApplyStopsTheChannelOrRunsRetention) {
  const ApplyFn fail = [](RedexFile&, const wire::ChannelId&, const SyncResponse&) {
    return ApplyOutcome::failed("disk full");
  };
  std::vector<uint64_t> records;
  Pair p(hub, 3, nullptr, fail);
  p.follower->coordinator()->set_observer([&](const TransitionRecord& r) { records.push_back(r.kind); });
  hub.tick(1);
  hub.deliver();
  EXPECT_EQ(p.follower->stats()->get(ReplicationStats::FailedApplies), 1u);
  EXPECT_EQ(p.follower->coordinator()->role(), R::Stopped);
  EXPECT_EQ(records, (std::vector<uint64_t>{1}));  // Follower → Stopped, with its leaving event 5

  test::ManualRuntime local;
  ReplicationHub h(local);
  ReplicationConfig retain = pinned({1, 2});
  retain.retain_on_apply_error = true;
  Pair q(h, 3, nullptr, fail, retain);
  h.tick(1);
  h.deliver();
  EXPECT_EQ(q.follower->stats()->get(ReplicationStats::FailedApplies), 1u);
  EXPECT_EQ(q.follower->coordinator()->role(), R::Follower);
}

TEST_F(HubTest, AnExceptionInTheBlockingApplyBecomesFailed) {
  auto file = RedexFile::create_memory(test::channel_name("events/replicated"), {}, rt.clock);
  const ApplyFn boom = [](RedexFile&, const wire::ChannelId&, const SyncResponse&) -> ApplyOutcome {
    throw std::runtime_error("disk on fire");
  };
  const ApplyOutcome out = rt.rt.block_on(apply_sync_response_async(file, hub.channel, SyncResponse{}, boom));
  ASSERT_EQ(out.kind, ApplyOutcome::Kind::Failed);
  EXPECT_EQ(out.text.rfind("apply_sync_response_async: spawn_blocking panicked: ", 0), 0u);
  EXPECT_NE(out.text.find("disk on fire"), std::string::npos);

  // An empty batch at the end applies and leaves the end where it was.
  SyncResponse empty;
  empty.channel = hub.channel;
  EXPECT_EQ(rt.rt.block_on(apply_sync_response_async(file, hub.channel, empty)), ApplyOutcome::applied(0));
}

TEST_F(HubTest, ACorruptEntryOnTheLeaderGivesThePrefixAndTheFollowerBacksOff) {
  ReplicationConfig config = pinned({1, 2});
  auto follower = hub.add(1, config);
  auto leader = hub.add(2, config, test::file_with_corrupt_entry(rt.clock));
  hub.step(1, R::Follower, 0);
  hub.step(2, R::Follower, 0);
  hub.step(2, R::Candidate, 1);
  hub.step(2, R::Leader, 2);
  follower->set_leader(2);

  size_t requests = 0;
  for (int second = 0; second < 600; ++second) {
    hub.tick(2);  // keeps the leader live
    hub.tick(1);
    for (int round = 0; round < 4; ++round) {
      auto batch = hub.take();
      for (auto& m : batch) {
        if (std::holds_alternative<SyncRequest>(m.message)) ++requests;
        hub.hand(std::move(m));
      }
    }
    rt.clock.advance(1s);
  }
  EXPECT_EQ(follower->file()->next_seq(), 2u);  // the prefix
  EXPECT_EQ(follower->coordinator()->role(), R::Follower);
  EXPECT_GE(leader->file()->corrupt_refusals(), 1u);
  EXPECT_EQ(leader->file()->corrupt_refusals(), requests - 1);  // every later ask was refused and counted
  // Ten minutes of ticks: a few quick asks, then one every 30 s at most, not one a second.
  EXPECT_LT(requests, 40u);
  ASSERT_TRUE(follower->backoff().get(2).has_value());
}

TEST_F(HubTest, TheTaskPollsItsQueuesAndStopsOnShutdown) {
  ReplicationRuntimeOptions o;
  o.channel = hub.channel;
  o.own_id = 1;
  o.config = pinned({1, 2});
  o.file = RedexFile::create_memory(test::channel_name("events/replicated"), {}, rt.clock);
  o.stats = std::make_shared<ReplicationStats>();
  o.coordinator = std::make_shared<ReplicationCoordinator>(o.config, 1, std::make_shared<ReplicationHub::NoTags>(),
                                                           o.stats, rt.clock);
  o.transport = std::make_shared<ReplicationHub::Transport>(hub, 1);
  std::shared_ptr<ReplicationChannel> channel;
  rt.rt.block_on([&]() -> asio::awaitable<void> {
    channel = ReplicationChannel::spawn(std::move(o));
    co_return;
  }());
  EXPECT_EQ(rt.rt.block_on(channel->start()).kind, StepResult::Kind::Transitioned);
  ASSERT_TRUE(test::settle(rt.rt));
  EXPECT_TRUE(hub.take().empty());  // the first tick does no work

  ASSERT_TRUE(channel->deliver({2, Heartbeat{hub.channel, 3, 0, 0}}));
  ASSERT_TRUE(test::wait_until([&] { return channel->runtime()->leader() == 2u; }));

  rt.clock.advance(1s);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(hub.mu);
    return hub.sent.size() >= 2;  // a heartbeat and a request to the leader
  }));
  channel->shutdown();
  ASSERT_TRUE(test::wait_until([&] { return channel->task().is_finished(); }));
  EXPECT_EQ(channel->role(), R::Stopped);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

TEST_F(HubTest, AFollowerWhoseLogDiffersFromItsLeadersMovesItsSuffixAsideAndTakesTheLeaders) {
  struct Case {
    const char* what;
    size_t shared;           // events both wrote
    size_t leader_own;       // then the leader's own
    size_t follower_own;     // then the follower's own
    uint64_t aside_first;
  };
  const Case cases[] = {
      {"both went on from 10, the follower further", 10, 10, 15, 10},
      {"both went on from 10, the leader further", 10, 30, 4, 10},
      {"the follower holds more than the leader, which went no further", 10, 0, 5, 10},
      {"nothing in common", 0, 8, 40, 0},
      {"the follower is a prefix: nothing to move", 10, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime local;
    ReplicationHub h(local);
    auto follower = h.add(1, pinned({1, 2}));
    auto leader = h.add(2, pinned({1, 2}));
    append_tagged(*leader->file(), c.shared, 's');
    append_tagged(*follower->file(), c.shared, 's');
    append_tagged(*leader->file(), c.leader_own, 'L');
    append_tagged(*follower->file(), c.follower_own, 'F');
    h.step(1, R::Follower, 0);
    h.step(2, R::Follower, 0);
    h.step(2, R::Candidate, 1);
    h.step(2, R::Leader, 2);
    h.tick(2);
    h.deliver();
    EXPECT_EQ(follower->leader(), 2u);  // learnt from the heartbeat
    h.tick(1);
    h.deliver(64);  // refusals and the asks they set off, without waiting for a tick
    EXPECT_TRUE(same_events(*follower->file(), *leader->file()));
    EXPECT_EQ(follower->agreed_leader(), 2u);
    const auto log = follower->set_aside_log();
    if (c.follower_own == 0) {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(follower->stats()->get(ReplicationStats::SuffixesSetAside), 0u);
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, c.aside_first);
    EXPECT_EQ(log[0].end, c.shared + c.follower_own);
    EXPECT_EQ(log[0].events.size(), c.follower_own);
    EXPECT_EQ(test::text_of(log[0].events.front().payload)[0], 'F');
    EXPECT_EQ(follower->stats()->get(ReplicationStats::SuffixesSetAside), 1u);
    EXPECT_EQ(follower->stats()->get(ReplicationStats::EventsSetAside), c.follower_own);
  }
}

// A checked request carries the digest of the follower's events over [digest_from, since_seq): the
// leader serves it only when its own events there give the same digest.
TEST_F(HubTest, TheLeaderServesACheckedRequestOnlyWhenTheWholeRangeAgrees) {
  auto leader = hub.add(2, pinned({1, 2}));
  hub.lead(2);
  append_tagged(*leader->file(), 10, 'L');
  RedexFile& file = *leader->file();
  struct Case {
    const char* what;
    uint64_t since, from, digest;
    std::optional<RefusalReason> refused;
    uint64_t at = 0;  // the refusal's first_retained
  };
  const std::vector<Case> cases = {
      {"the same events over [0, 10)", 10, 0, file.range_digest(0, 10), std::nullopt},
      {"the same events over [4, 7)", 7, 4, file.range_digest(4, 7), std::nullopt},
      {"an empty range", 5, 5, 0, std::nullopt},
      {"nothing held before since", 0, 0, 0, std::nullopt},
      {"another digest: diverged just before since", 10, 0, file.range_digest(0, 10) + 1, RefusalReason::Diverged, 9},
      {"one event off, early in the range", 10, 0, file.range_digest(1, 10), RefusalReason::Diverged, 9},
      {"asking past this end", 12, 0, 77, RefusalReason::Diverged, 10},
  };
  uint64_t id = 0;
  const auto answer = [&](SyncRequest request) {
    hub.hand({1, 2, request});
    const auto sent = hub.take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.at(0).message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = answer(SyncRequest{hub.channel, c.since, ++id, 1000, 0, true, c.from, c.digest});
    if (!c.refused) {
      EXPECT_TRUE(std::holds_alternative<SyncResponse>(got));
      continue;
    }
    const auto& refusal = std::get<SyncRefusal>(got);
    EXPECT_EQ(refusal.reason, *c.refused);
    EXPECT_EQ(refusal.request_id, id);
    EXPECT_EQ(refusal.first_retained, c.at);
    EXPECT_EQ(refusal.text, fmt::format("diverged at {}", c.at));
  }

  // The leader no longer holds [0, 3): a range starting before 3 cannot be compared, and the
  // follower is told where to compare from.
  ASSERT_TRUE(file.compact_to(3, file.index_snapshot()[3].offset).ok());
  auto got = answer(SyncRequest{hub.channel, 10, ++id, 1000, 0, true, 0, 1234});
  ASSERT_TRUE(std::holds_alternative<SyncRefusal>(got));
  EXPECT_EQ(std::get<SyncRefusal>(got).reason, RefusalReason::OutOfRange);
  EXPECT_EQ(std::get<SyncRefusal>(got).first_retained, 3u);
  got = answer(SyncRequest{hub.channel, 10, ++id, 1000, 0, true, 3, file.range_digest(3, 10)});
  EXPECT_TRUE(std::holds_alternative<SyncResponse>(got));
}

TEST_F(HubTest, ElectionPrefersTheLongestLogOverLatency) {
  struct Case {
    const char* what;
    size_t own_events;
    uint64_t peer_next;  // member 2's heartbeat
    R role_after;
  };
  const Case cases[] = {
      {"a live member with a longer log: follow it", 5, 10, R::Follower},
      {"equal logs: itself at latency zero", 10, 10, R::Leader},
      {"the longer log is its own", 10, 5, R::Leader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime local;
    ReplicationHub h(local);
    h.rtt = {{2, 1ms}};
    auto a = h.add(1, pinned({1, 2}));
    append_events(*a->file(), c.own_events);
    h.step(1, R::Follower, 0);
    leaderless_for_three_periods(h, 1);
    h.hand({2, 1, heartbeat(h, c.peer_next, R::Follower)});
    h.tick(1);  // no leader: Candidate, then the election
    EXPECT_EQ(a->coordinator()->role(), c.role_after);
  }
}

TEST_F(HubTest, AFollowerBehindByManyBatchesAsksAgainAtOnceUntilItHasCaughtUp) {
  Pair p(hub, 0);
  append_events(*p.leader->file(), 3000, 200);  // about 2.4 budgets of 262,144 bytes
  hub.tick(2);
  hub.deliver();
  hub.tick(1);
  hub.deliver(64);  // no further tick
  EXPECT_EQ(p.follower->file()->next_seq(), 3000u);
  EXPECT_TRUE(same_events(*p.follower->file(), *p.leader->file()));
  // Every batch but the last filled the budget.
  EXPECT_GE(p.leader->stats()->get(ReplicationStats::BytesServed), 3000u * 212);
}

TEST_F(HubTest, AFollowerAsksForTheNextBatchBeforeItAppliesTheOneItGot) {
  // At each apply: whether the request for what follows the batch had already left, and from where.
  std::vector<std::optional<uint64_t>> asked_before_apply;
  const ApplyFn watching = [&](RedexFile& f, const wire::ChannelId& c, const SyncResponse& r) {
    std::optional<uint64_t> since;
    {
      std::lock_guard lock(hub.mu);
      for (const auto& m : hub.sent) {
        if (const auto* q = std::get_if<SyncRequest>(&m.message); q && m.from == 1) since = q->since_seq;
      }
    }
    asked_before_apply.push_back(since);
    return f.apply_sync_response(c, r);
  };
  Pair p(hub, 0, nullptr, watching);
  append_events(*p.leader->file(), 3000, 200);  // three batches
  hub.tick(2);
  hub.deliver();
  hub.tick(1);
  hub.deliver(64);
  EXPECT_EQ(p.follower->file()->next_seq(), 3000u);
  EXPECT_TRUE(same_events(*p.follower->file(), *p.leader->file()));
  ASSERT_EQ(asked_before_apply.size(), 3u);
  // The first two batches were full and the leader held more: the next request named the batch's
  // end; after the last one there was nothing more to ask for.
  const uint64_t per_batch = (kCatchupMaxBytes - 47) / (kSyncEntryOverhead + 200);
  EXPECT_EQ(asked_before_apply[0], std::optional<uint64_t>(per_batch));
  EXPECT_EQ(asked_before_apply[1], std::optional<uint64_t>(2 * per_batch));
  EXPECT_EQ(asked_before_apply[2], std::nullopt);
  // Two requests asked ahead, and no more than one answer each: nothing was asked twice.
  EXPECT_EQ(p.leader->stats()->get(ReplicationStats::BytesServed), 47u * 3 + 3000u * 212);
}

TEST_F(HubTest, AnEventTooLargeToCarryStopsTheFollowerAtItWithAReason) {
  Pair p(hub, 2);
  hub.tick(1);
  const auto requests = only<SyncRequest>(hub.take());
  ASSERT_EQ(requests.size(), 1u);
  hub.hand({2, 1, SyncRefusal{"event at seq 7 exceeds hard ceiling", hub.channel, requests[0].since_seq, 7,
                              requests[0].request_id, RefusalReason::TooLarge}});
  EXPECT_EQ(p.follower->stats()->get(ReplicationStats::TooLargeRefused), 1u);
  const auto log = p.follower->too_large_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 7u);
  EXPECT_EQ(log[0].leader, 2u);
  // It neither asks for the same event for ever nor skips it: it stops there, saying why.
  EXPECT_EQ(p.follower->coordinator()->role(), ReplicationRole::Stopped);
  const auto reason = p.follower->stop_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("stopped at event 7"), std::string::npos) << *reason;
  EXPECT_NE(reason->find("larger than the 67108852 bytes one event may carry"), std::string::npos) << *reason;
  EXPECT_NE(reason->find("no event was skipped"), std::string::npos) << *reason;
  const uint64_t end = p.follower->file()->next_seq();
  for (int i = 0; i < 5; ++i) {
    rt.clock.advance(1s);
    hub.tick(1);
    EXPECT_TRUE(only<SyncRequest>(hub.take()).empty());
  }
  EXPECT_EQ(p.follower->file()->next_seq(), end);
  EXPECT_EQ(p.follower->stats()->get(ReplicationStats::TooLargeRefused), 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
