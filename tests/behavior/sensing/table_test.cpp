// The subscription table: admission (limit, floor, refresh), the effective interval and every
// report of its change, expiry at the exact instant, drains, and the per-subscriber count that must
// always match the streams a subscriber holds (checked against a model under random operations).
#include "src/adapter/qel/behavior/sensing/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using Kind = UpsertOutcome::Kind;

// Every test measures time from this fixed instant; expiries are T0 plus the ttl.
const MonoTime T0 = MonoTime{} + 1000s;
const Duration kMinute = Duration::from_secs(60);

// The low two bytes of n go into the interest key and the node defaults to 9. So key(1) and key(1,
// 7) share an interest but are different streams, and clear_node_floors(9) reaches the default
// ones.
SensingKey key(uint64_t n, uint64_t node = 9) {
  return SensingKey{.name = "s", .interest_key = Key32{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, .node = node};
}
Duration secs(uint64_t s) { return Duration::from_secs(s); }
UpsertOutcome accepted(IntervalChange c) { return UpsertOutcome{.kind = Kind::Accepted, .change = c}; }
SensingSubscriber peer(uint64_t n) { return SensingSubscriber::peer(n); }

// Upsert reports how the stream's effective interval, the smallest live subscriber interval,
// changed.
TEST(SensingTable, UpsertReportsTheEffectiveInterval) {
  SensingTable t(512);
  // Trace: peer 1 at 2 s gives Set 2; the same peer raising to 4 gives Set 4; repeating 4 gives
  // Unchanged; peer 2 at 1 s gives Set 1; peer 1 moving to 8 stays Unchanged under peer 2's 1 s.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(2), kMinute, {}, T0), accepted(IntervalChange::set(secs(2))));
  // The only subscriber asks for more: Set.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(4), kMinute, {}, T0), accepted(IntervalChange::set(secs(4))));
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(4), kMinute, {}, T0), accepted(IntervalChange::unchanged()));
  // Another live subscriber holds a smaller interval: Unchanged.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(2), secs(1), kMinute, {}, T0), accepted(IntervalChange::set(secs(1))));
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(8), kMinute, {}, T0), accepted(IntervalChange::unchanged()));
  EXPECT_EQ(t.effective_interval(key(1), T0), secs(1));
  EXPECT_EQ(t.held_by(peer(1)), 1u);
  // A subscriber's own entry keeps its latest request (8 s) and expires at the upsert instant plus
  // the ttl.
  const auto sub = t.subscriber_entry(key(1), peer(1));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->interval, secs(8));
  EXPECT_EQ(sub->expires, T0 + 60s);
}

TEST(SensingTable, ThePerSubscriberLimitRefusesNewStreamsButNeverRefreshes) {
  SensingTable t(512);
  // Fills peer 1's quota of 512 streams exactly.
  for (uint64_t i = 0; i < 512; ++i) ASSERT_EQ(t.upsert_subscription(key(i), peer(1), secs(1), kMinute, {}, T0).kind, Kind::Accepted);
  EXPECT_EQ(t.upsert_subscription(key(512), peer(1), secs(1), kMinute, {}, T0).kind, Kind::Refused);
  EXPECT_FALSE(t.entries().contains(key(512)));
  // Refreshing a stream the peer already holds is accepted at the limit, even with a new interval.
  EXPECT_EQ(t.upsert_subscription(key(7), peer(1), secs(3), kMinute, {}, T0).kind, Kind::Accepted);
  EXPECT_EQ(t.upsert_subscription(key(512), peer(2), secs(1), kMinute, {}, T0).kind, Kind::Accepted) << "per subscriber";

  // A limit of 0 refuses even the local subscriber and stores nothing in either table.
  SensingTable none(0);
  EXPECT_EQ(none.upsert_subscription(key(1), SensingSubscriber::local(), secs(1), kMinute, {}, T0).kind, Kind::Refused);
  EXPECT_TRUE(none.entries().empty());
  EXPECT_TRUE(none.index().empty());
}

TEST(SensingTable, AFloorRefusesSmallerIntervalsAndItsChangeIsReportedAgain) {
  SensingTable t(8);
  t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(1), peer(2), secs(3), kMinute, {}, T0);
  // A 2 s floor evicts peer 1 (1 s) and leaves peer 2's 3 s as the effective interval; the evicted
  // peer drops out of the index too.
  const FloorOutcome floor = t.set_floor(key(1), secs(2), T0);
  EXPECT_EQ(floor.removed, std::vector<SensingSubscriber>{peer(1)});
  EXPECT_EQ(floor.change, IntervalChange::set(secs(3)));
  EXPECT_EQ(t.held_by(peer(1)), 0u);
  EXPECT_FALSE(t.index().contains(peer(1)));

  // A request below the floor is refused and carries the floor back to the caller.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0),
            (UpsertOutcome{.kind = Kind::BelowFloor, .floor = secs(2)}));
  // The floor's change was not cached: the next recompute reports it again.
  const auto swept = t.sweep_expired(T0);
  EXPECT_EQ(swept, (std::vector<StreamChange>{{key(1), IntervalChange::set(secs(3))}}));
  // An interval equal to the floor is accepted and becomes the new smallest.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(2), kMinute, {}, T0), accepted(IntervalChange::set(secs(2))));

  // Lifting node 9's floors lets a 1 s request through again.
  t.clear_node_floors(9);
  EXPECT_EQ(t.upsert_subscription(key(1), peer(3), secs(1), kMinute, {}, T0).kind, Kind::Accepted);
  // A floor on a stream nobody holds reports no change.
  EXPECT_EQ(t.set_floor(key(99), secs(1), T0).change, IntervalChange::unchanged());
}

TEST(SensingTable, ExpiryIsExactAndAZeroTtlIsNeverLive) {
  SensingTable t(8);
  // A zero ttl expires at the upsert instant itself, so the subscription never counts and the
  // interval is reported Unchanged.
  EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(1), Duration::zero(), {}, T0), accepted(IntervalChange::unchanged()));
  EXPECT_TRUE(t.live_subscribers(key(1), T0).empty());
  EXPECT_TRUE(t.subscriber_entry(key(1), peer(1))) << "still held until swept";

  t.upsert_subscription(key(2), peer(1), secs(1), secs(10), {}, T0);
  // key(1)'s expired subscription goes, with no change to report (it never counted).
  EXPECT_TRUE(t.sweep_expired(T0 + 10s - 1ns).empty());
  EXPECT_TRUE(t.entries().contains(key(2)));
  EXPECT_FALSE(t.entries().contains(key(1)));
  // Expiry is exclusive: live at T0 + 10 s - 1 ns, gone at exactly T0 + 10 s.
  EXPECT_EQ(t.live_subscribers(key(2), T0 + 10s - 1ns), std::vector<SensingSubscriber>{peer(1)});
  EXPECT_TRUE(t.live_subscribers(key(2), T0 + 10s).empty());
  // Sweeping at the exact expiry removes the last subscriber and reports the stream as Cleared.
  EXPECT_EQ(t.sweep_expired(T0 + 10s), (std::vector<StreamChange>{{key(2), IntervalChange::cleared()}}));
  EXPECT_TRUE(t.entries().empty());
  EXPECT_TRUE(t.index().empty());
}

TEST(SensingTable, SweepOneNanosecondEarlyKeepsTheSubscription) {
  SensingTable t(8);
  t.upsert_subscription(key(2), peer(1), secs(1), secs(10), {}, T0);
  EXPECT_TRUE(t.sweep_expired(T0 + 10s - 1ns).empty());
  EXPECT_EQ(t.held_by(peer(1)), 1u);
}

TEST(SensingTable, DrainPeerClearsEveryStreamOfThePeer) {
  SensingTable t(8);
  for (uint64_t i = 1; i <= 3; ++i) t.upsert_subscription(key(i), peer(1), secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(4), peer(2), secs(1), kMinute, {}, T0);
  // Every stream of peer 1 had no other subscriber, so each is Cleared. The result order is not
  // fixed, so it is sorted by interest key before comparing.
  auto drained = t.drain_peer(1, T0);
  std::sort(drained.begin(), drained.end(), [](const auto& a, const auto& b) { return a.key.interest_key < b.key.interest_key; });
  EXPECT_EQ(drained, (std::vector<StreamChange>{{key(1), IntervalChange::cleared()},
                                                {key(2), IntervalChange::cleared()},
                                                {key(3), IntervalChange::cleared()}}));
  EXPECT_EQ(t.entries().size(), 1u);
  EXPECT_FALSE(t.index().contains(peer(1)));
  // A peer that holds nothing drains to an empty list.
  EXPECT_TRUE(t.drain_peer(1, T0).empty());
}

// drain_matching removes one subscriber from the streams of one interest, limited to one node when
// given.
TEST(SensingTable, DrainMatchingTakesOneSubscriberOfOneInterest) {
  SensingTable t(8);
  const SensingSubscriber relay = SensingSubscriber::relay();
  t.upsert_subscription(key(1, 5), relay, secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(1, 6), relay, secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(1, 6), peer(3), secs(2), kMinute, {}, T0);
  t.upsert_subscription(key(2, 5), relay, secs(1), kMinute, {}, T0);

  // Node 6 only: the relay leaves key(1, 6), and peer 3's 2 s takes over, so Set 2.
  EXPECT_EQ(t.drain_matching(key(1).interest_key, 6, relay, T0),
            (std::vector<StreamChange>{{key(1, 6), IntervalChange::set(secs(2))}}));
  // Without a node, every remaining stream of that interest (only key(1, 5) now) is drained;
  // key(2, 5) is another interest and stays.
  EXPECT_EQ(t.drain_matching(key(1).interest_key, std::nullopt, relay, T0),
            (std::vector<StreamChange>{{key(1, 5), IntervalChange::cleared()}}));
  EXPECT_TRUE(t.entries().contains(key(2, 5)));
  EXPECT_EQ(t.held_by(relay), 1u);
}

// local_interval considers only the local and local_interest subscribers, so the peer's 1 s and
// the relay's 2 s are ignored: 5 s, then 3 s after local joins.
TEST(SensingTable, LocalIntervalCountsOnlyLocalKinds) {
  SensingTable t(8);
  t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(1), SensingSubscriber::local_interest(), secs(5), kMinute, {}, T0);
  t.upsert_subscription(key(1), SensingSubscriber::relay(), secs(2), kMinute, {}, T0);
  EXPECT_EQ(t.local_interval(key(1), T0), secs(5));
  EXPECT_EQ(t.effective_interval(key(1), T0), secs(1));
  t.upsert_subscription(key(1), SensingSubscriber::local(), secs(3), kMinute, {}, T0);
  EXPECT_EQ(t.local_interval(key(1), T0), secs(3));
  // A stream with no local subscriber answers empty.
  EXPECT_FALSE(t.local_interval(key(2), T0));
}

TEST(SensingTable, RemoveKeyReleasesItsSubscribers) {
  SensingTable t(8);
  t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(1), peer(2), secs(1), kMinute, {}, T0);
  t.upsert_subscription(key(2), peer(2), secs(1), kMinute, {}, T0);
  // Each subscriber of the removed stream is returned, and each one's held count drops; peer 1
  // held nothing else, so it leaves the index.
  EXPECT_EQ(t.remove_key(key(1)), (std::vector<SensingSubscriber>{peer(1), peer(2)}));
  EXPECT_FALSE(t.index().contains(peer(1)));
  EXPECT_EQ(t.held_by(peer(2)), 1u);
  EXPECT_TRUE(t.remove_key(key(1)).empty());
}

// ---- what a received message costs: the entries it names, whatever the others hold ----------

constexpr uint64_t kLimit = 512;

// `peers` peers holding `kLimit` streams each, of nodes 1000.., and one stream of node 9 that every
// one of `sharing` other peers also holds.
SensingTable filled(uint64_t peers, uint64_t sharing) {
  // Fillers use the name "filler" and nodes 1000 and up, so they never collide with key(); each
  // filler peer fills its quota exactly.
  SensingTable t(kLimit);
  for (uint64_t p = 0; p < peers; ++p) {
    for (uint64_t s = 0; s < kLimit; ++s) {
      const SensingKey k{.name = "filler", .interest_key = Key32{0xF1, static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)},
                         .node = 1000 + p};
      EXPECT_EQ(t.upsert_subscription(k, peer(100 + p), secs(1), kMinute, {}, T0).kind, Kind::Accepted);
    }
  }
  // The sharing peers are numbered from 100000, clear of both the filler peers and the peers the
  // tests use, and each holds key(1) at 2 s.
  for (uint64_t p = 0; p < sharing; ++p) (void)t.upsert_subscription(key(1), peer(100'000 + p), secs(2), kMinute, {}, T0);
  return t;
}

// visited counts the entries an operation looks at. The same numbers with 0 and 32 filler peers
// show that cost depends only on what the call names.
TEST(SensingTable, WhatAWithdrawalOrANodeNamesIsAllItLooksAt) {
  for (const uint64_t peers : {0, 32}) {
    SCOPED_TRACE(peers);
    SensingTable t = filled(peers, 0);
    (void)t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0);
    (void)t.upsert_subscription(key(1, 7), peer(1), secs(1), kMinute, {}, T0);
    (void)t.upsert_subscription(key(2), peer(1), secs(1), kMinute, {}, T0);

    uint64_t before = t.visited();
    // peer 1 holds no key(3) stream, so nothing is looked at.
    EXPECT_TRUE(t.drain_matching(key(3).interest_key, std::nullopt, peer(1), T0).empty());
    EXPECT_EQ(t.visited() - before, 0u) << "an interest the peer does not hold";

    before = t.visited();
    EXPECT_EQ(t.drain_matching(key(1).interest_key, 7, peer(1), T0),
              (std::vector<StreamChange>{{key(1, 7), IntervalChange::cleared()}}));
    EXPECT_EQ(t.visited() - before, 1u) << "the one stream drained";

    before = t.visited();
    EXPECT_EQ(t.drain_matching(key(1).interest_key, std::nullopt, peer(1), T0),
              (std::vector<StreamChange>{{key(1), IntervalChange::cleared()}}));
    EXPECT_EQ(t.visited() - before, 1u);

    before = t.visited();
    // key(1, 7) was already drained, so node 7 has nothing left to visit.
    t.clear_node_floors(7);
    EXPECT_EQ(t.visited() - before, 0u) << "node 7 serves nothing any more";
    t.clear_node_floors(9);
    // key(1) on node 9 is gone, leaving key(2) as the one entry visited.
    EXPECT_EQ(t.visited() - before, 1u) << "node 9 serves key(2) only";
    EXPECT_EQ(t.held_by(peer(1)), 1u);
    EXPECT_TRUE(t.indices_match_entries());
  }
}

TEST(SensingTable, AStreamsEffectiveIntervalLooksAtItsSmallestLiveSubscriptionOnly) {
  for (const uint64_t sharing : {0, 16'384}) {
    SCOPED_TRACE(sharing);
    SensingTable t = filled(0, sharing);
    // The refresh of one more subscriber of the shared stream settles its interval from the smallest.
    EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0).kind, Kind::Accepted);
    uint64_t before = t.visited();
    EXPECT_EQ(t.upsert_subscription(key(1), peer(1), secs(1), kMinute, {}, T0),
              accepted(IntervalChange::unchanged()));
    EXPECT_EQ(t.effective_interval(key(1), T0), secs(1));
    // The refresh and the interval lookup cost two looks together, whatever the number of other
    // subscribers.
    EXPECT_EQ(t.visited() - before, 2u);
    // Is anybody else a live peer subscriber (the broad-target count): one more look.
    before = t.visited();
    // True only when some other peer also subscribes; it stops after at most two looks.
    EXPECT_EQ(t.live_peers_at_least(key(1), 2, T0), sharing > 0);
    EXPECT_LE(t.visited() - before, 2u);
    // Its own subscription lapsed: the next smallest live one answers.
    before = t.visited();
    // At T0 + 61 s every subscription made at T0 with a 60 s ttl has lapsed, the sharing ones
    // included, so there is no effective interval.
    EXPECT_EQ(t.effective_interval(key(1), T0 + 61s), std::nullopt);
    (void)t.upsert_subscription(key(1), peer(2), secs(3), kMinute, {}, T0 + 61s);
    EXPECT_EQ(t.effective_interval(key(1), T0 + 61s), secs(3));
  }
}

TEST(SensingTable, AFloorRemovesTheSubscribersBelowItInSubscriberOrder) {
  SensingTable t(8);
  (void)t.upsert_subscription(key(1), peer(5), secs(1), kMinute, {}, T0);
  (void)t.upsert_subscription(key(1), SensingSubscriber::relay(), secs(2), kMinute, {}, T0);
  (void)t.upsert_subscription(key(1), peer(2), secs(3), kMinute, {}, T0);
  (void)t.upsert_subscription(key(1), peer(1), secs(5), kMinute, {}, T0);
  // A 4 s floor evicts 1, 2 and 3 s subscribers and leaves peer 1's 5 s. The removed list follows
  // subscriber order (relay, then peers by number), not interval order.
  const FloorOutcome out = t.set_floor(key(1), secs(4), T0);
  EXPECT_EQ(out.removed, (std::vector<SensingSubscriber>{SensingSubscriber::relay(), peer(2), peer(5)}));
  EXPECT_EQ(out.change, IntervalChange::set(secs(5)));
  EXPECT_TRUE(t.indices_match_entries());
}

// A model of what each subscriber holds, kept beside the table under random operations.
TEST(SensingTable, TheIndexCountsMatchTheEntriesUnderRandomOperations) {
  // A fixed seed makes any failing step reproducible.
  std::mt19937_64 rng(0x5E45);
  // A limit of 6 is well below the 20 streams (10 interests × 2 nodes) a subscriber could ask for,
  // so refusals happen often.
  SensingTable t(6);
  const std::vector<SensingSubscriber> who = {SensingSubscriber::local(), SensingSubscriber::local_interest(),
                                              SensingSubscriber::relay(), peer(1), peer(2), peer(3)};
  MonoTime now = T0;
  for (int step = 0; step < 20'000; ++step) {
    const SensingKey k = key(rng() % 10, 1 + rng() % 2);
    const SensingSubscriber& s = who[rng() % who.size()];
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        // Intervals of 1–5 s and ttls of 0–3 s, zero included, so some subscriptions are never
        // live.
        t.upsert_subscription(k, s, secs(1 + rng() % 5), secs(rng() % 4), {}, now);
        break;
      case 3:
        // Floors of 0–5 s overlap the requested intervals, so some evict subscribers and some do
        // not.
        t.set_floor(k, secs(rng() % 6), now);
        break;
      case 4:
        t.drain_matching(k.interest_key, (rng() & 1) ? std::optional<uint64_t>(k.node) : std::nullopt, s, now);
        break;
      case 5:
        t.drain_peer(1 + rng() % 3, now);
        break;
      case 6:
        if (rng() % 4 == 0) t.remove_key(k); else t.sweep_expired(now);
        break;
      case 7:
        // Advancing up to 1.499 s lets ttls lapse between sweeps.
        now += std::chrono::milliseconds(rng() % 1500);
        if (rng() % 16 == 0) t.clear_node_floors(1);
        break;
    }
    // Rebuilds each subscriber's stream count from the entries alone, to compare with the table's
    // own index.
    std::map<SensingSubscriber, uint64_t> model;
    for (const auto& [key, entry] : t.entries()) {
      // No operation may leave a stream without subscribers.
      ASSERT_FALSE(entry.subscribers.empty()) << "step " << step;
      for (const auto& [s2, sub] : entry.subscribers) ++model[s2];
    }
    ASSERT_EQ(t.index().size(), model.size()) << "step " << step;
    ASSERT_TRUE(t.indices_match_entries()) << "step " << step;
    for (const auto& [s2, n] : model) {
      ASSERT_EQ(t.held_by(s2), n) << "step " << step;
      // No operation may push a subscriber past the limit.
      ASSERT_LE(n, t.limit());
    }
  }
}

}  // namespace
}  // namespace qel::sensing
