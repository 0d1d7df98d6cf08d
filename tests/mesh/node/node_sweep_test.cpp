// The node's periodic sweep: seen announcements leave 600 s after their instant, organisation
// capability rows at their expiry, aged entries after an hour (counted); its period rules.
#include "src/adapter/qel/mesh/node/node_sweep.hpp"

#include "tests/support/runtime_support.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::ManualRuntime;
using qel::test::wait_until;

// Wall-clock instant in seconds that the NodeSweep fixture sets as the clock's wall time; every
// organisation row expiry in these tests is given relative to it.
constexpr uint64_t kNow = 1'700'000'000;

using ::qel::wire::testing::filled;

// size_locked is read while this helper holds the store's own mutex, so a sweep running on the
// runtime cannot change the count mid-read.
std::size_t rows(behavior::OrgCapabilityStore& s) {
  std::lock_guard lock(s.mutex());
  return s.size_locked();
}

// Each call adds an owner-kind row whose key differs from the others only in the last filled value
// `who`, so distinct `who` values give distinct rows; issue 1, the given wall expiry in seconds,
// applied at kNow under kOwnerRowLimit.
void add_row(behavior::OrgCapabilityStore& s, uint8_t who, uint64_t expiry) {
  behavior::OrgCapabilityRow r;
  r.issue = 1;
  r.expiry = expiry;
  s.apply(behavior::org_row_key(behavior::kOwnerRowKind, filled(1), filled(2), filled(who)), std::move(r),
          behavior::kOwnerRowLimit, kNow, {});
}

// An entry is keyed by (node, version, direct flag), and it keeps the instant it was first
// inserted; a duplicate insert returns false and does not move that instant.
TEST(SeenAnnouncements, KeepsTheFirstInstantAndTellsDirectFromRelayed) {
  SeenAnnouncements seen;
  const MonoTime t0{};
  EXPECT_TRUE(seen.insert(7, 3, true, t0));
  EXPECT_FALSE(seen.insert(7, 3, true, t0 + 500s)) << "a duplicate";
  EXPECT_TRUE(seen.insert(7, 3, false, t0 + 1s)) << "the relayed copy is another entry";
  EXPECT_TRUE(seen.insert(7, 4, true, t0 + 1s));
  EXPECT_TRUE(seen.contains(7, 3, true));
  EXPECT_FALSE(seen.contains(8, 3, true));
  EXPECT_EQ(seen.size(), 3u);
  // Traced: (7,3,direct) was taken at t0 and is 600 s old at t0+600s, so it leaves; the two
  // entries taken at t0+1s are 599 s old and stay until the t0+601s sweep.
  EXPECT_EQ(seen.remove_expired(t0 + 600s), 1u) << "600 s after the first instant, not the duplicate's";
  EXPECT_FALSE(seen.contains(7, 3, true));
  EXPECT_EQ(seen.remove_expired(t0 + 600s), 0u) << "599 s old stays";
  EXPECT_EQ(seen.remove_expired(t0 + 601s), 2u);
}

// Digests are keyed per table, and a digest is recorded only if an entry for (node, version,
// direct) is already held when remember_bytes is called; it is dropped together with that entry.
TEST(SeenAnnouncements, ARememberedCopysBytesCountOnlyWhileItsEntryIsHeld) {
  SeenAnnouncements seen;
  const MonoTime t0{};
  const std::vector<uint8_t> copy{'{', '"', 'a', '"', '}'};
  const SeenAnnouncements::Digest d = seen.digest_of(copy);
  EXPECT_EQ(seen.digest_of(copy), d);
  EXPECT_NE(seen.digest_of(std::vector<uint8_t>{'{', '"', 'b', '"', '}'}), d);
  EXPECT_NE(SeenAnnouncements().digest_of(copy), d) << "each table draws its own key";
  EXPECT_FALSE(seen.contains_bytes(d));

  // Nothing is held for (7,3,relayed) yet, so this call records nothing, and the later insert does
  // not pick it up.
  seen.remember_bytes(d, 7, 3, false);
  EXPECT_FALSE(seen.contains_bytes(d)) << "no entry stands behind it";
  EXPECT_EQ(seen.digests(), 0u) << "so nothing is remembered";
  ASSERT_TRUE(seen.insert(7, 3, false, t0));
  EXPECT_FALSE(seen.contains_bytes(d)) << "an entry taken later does not make it a duplicate";
  seen.remember_bytes(d, 7, 3, false);
  EXPECT_TRUE(seen.contains_bytes(d));
  EXPECT_EQ(seen.digests(), 1u);

  // The entry taken at t0 reaches 600 s here, and its digest is removed in the same sweep.
  EXPECT_EQ(seen.remove_expired(t0 + 600s), 1u);
  EXPECT_FALSE(seen.contains_bytes(d)) << "its entry left with the sweep";
  EXPECT_EQ(seen.digests(), 0u) << "and so did the digest";
  ASSERT_TRUE(seen.insert(7, 3, false, t0 + 601s));
  EXPECT_FALSE(seen.contains_bytes(d)) << "a new entry does not revive a forgotten digest";
}

// forget_node drops every entry of one node, returns how many it dropped, removes their digests
// and the node's count, and leaves other nodes alone.
TEST(SeenAnnouncements, AForgottenNodesEntriesAndDigestsGoAndItsNextCopyIsTakenAgain) {
  SeenAnnouncements seen;
  const MonoTime t0{};
  const std::vector<uint8_t> copy{'{', '"', 'a', '"', '}'};
  const SeenAnnouncements::Digest d = seen.digest_of(copy);
  ASSERT_TRUE(seen.insert(7, 3, true, t0));
  ASSERT_TRUE(seen.insert(7, 4, false, t0));
  ASSERT_TRUE(seen.insert(8, 3, true, t0));
  seen.remember_bytes(d, 7, 3, true);
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen.nodes(), 2u);

  EXPECT_EQ(seen.forget_node(7), 2u);
  EXPECT_FALSE(seen.contains(7, 3, true));
  EXPECT_FALSE(seen.contains(7, 4, false));
  EXPECT_FALSE(seen.contains_bytes(d)) << "the bytes of a forgotten copy are no duplicate either";
  EXPECT_TRUE(seen.contains(8, 3, true)) << "other nodes are untouched";
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.nodes(), 1u);

  // Once forgotten, the node's same version counts as new again, with a fresh instant at t0+11s.
  EXPECT_TRUE(seen.insert(7, 3, true, t0 + 11s)) << "the same version is taken again";
  EXPECT_FALSE(seen.insert(7, 3, true, t0 + 12s)) << "and is a duplicate from then on";
  seen.remember_bytes(d, 7, 3, true);
  EXPECT_TRUE(seen.contains_bytes(d));
  // At t0+600s node 8's entry (taken at t0) is 600 s old; node 7's re-taken entry is only 589 s
  // old, and it leaves at t0+611s.
  EXPECT_EQ(seen.remove_expired(t0 + 600s), 1u) << "node 8's entry; the one taken again counts from its own instant";
  EXPECT_TRUE(seen.contains(7, 3, true));
  EXPECT_EQ(seen.remove_expired(t0 + 611s), 1u);
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_EQ(seen.nodes(), 0u);
  EXPECT_EQ(seen.digests(), 0u);
}

// A copy the index refused for room, or whose entry it pushed out, stays seen for the flood but is
// no duplicate for the index: its bytes count for nothing until the index takes it again.
TEST(SeenAnnouncements, AnEntryTheIndexDidNotTakeIsNoDuplicateForItUntilTaken) {
  using Seen = SeenAnnouncements::Seen;
  SeenAnnouncements seen;
  const MonoTime t0{};
  const SeenAnnouncements::Digest d = seen.digest_of(std::vector<uint8_t>{'{', '}'});
  // lookup separates three states: No (not seen), Indexed (seen and counted by the index) and
  // NotIndexed (seen but not counted); a fresh insert starts Indexed.
  EXPECT_EQ(seen.lookup(7, 3, false), Seen::No);
  ASSERT_TRUE(seen.insert(7, 3, false, t0));
  ASSERT_TRUE(seen.insert(7, 3, true, t0));
  ASSERT_TRUE(seen.insert(7, 2, false, t0));
  seen.remember_bytes(d, 7, 3, false);
  EXPECT_EQ(seen.lookup(7, 3, false), Seen::Indexed) << "taken until said otherwise";
  EXPECT_TRUE(seen.contains_bytes(d));

  // Marking the relayed copy not indexed hides its digest from contains_bytes but keeps the entry,
  // so the flood still treats the copy as seen.
  seen.set_indexed(7, 3, false, false);  // refused for room
  EXPECT_EQ(seen.lookup(7, 3, false), Seen::NotIndexed);
  EXPECT_EQ(seen.lookup(7, 3, true), Seen::Indexed);
  EXPECT_FALSE(seen.contains_bytes(d));
  EXPECT_TRUE(seen.contains(7, 3, false)) << "still seen";
  EXPECT_FALSE(seen.insert(7, 3, false, t0 + 1s)) << "and not a new entry";
  // Setting it indexed again makes the same remembered digest count once more; the digest itself
  // was never removed.
  seen.set_indexed(7, 3, false, true);
  EXPECT_TRUE(seen.contains_bytes(d));

  // unindex acts on a (node, version) pair and so covers both the direct and the relayed copy, but
  // leaves version 2 alone.
  seen.unindex(7, 3);  // its entry pushed out: both copies of that version, not the older one
  EXPECT_EQ(seen.lookup(7, 3, false), Seen::NotIndexed);
  EXPECT_EQ(seen.lookup(7, 3, true), Seen::NotIndexed);
  EXPECT_EQ(seen.lookup(7, 2, false), Seen::Indexed);
  EXPECT_FALSE(seen.contains_bytes(d));
  // Neither call on a node that holds nothing creates an entry: the size stays 3 and lookup still
  // says No.
  seen.unindex(9, 1);  // nothing held: nothing made
  seen.set_indexed(9, 1, true, false);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.lookup(9, 1, true), Seen::No);
  // All three entries were taken at t0, so all are exactly 600 s old here and leave together.
  EXPECT_EQ(seen.remove_expired(t0 + 600s), 3u);
}

// A node id that never announced (one a holder of the mesh key made up for a session of its own)
// has nothing to forget, and forgetting it, however often, keeps nothing.
TEST(SeenAnnouncements, ForgettingNodesThatNeverAnnouncedLeavesNoTrace) {
  // A single held entry for node 8 survives 20,000 forget_node calls for ids 1,000 to 20,999, each
  // of which finds nothing to drop.
  SeenAnnouncements seen;
  ASSERT_TRUE(seen.insert(8, 3, true, MonoTime{}));
  size_t forgotten = 0;
  for (uint64_t n = 1'000; n < 21'000; ++n) forgotten += seen.forget_node(n);
  EXPECT_EQ(forgotten, 0u);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.nodes(), 1u);
  EXPECT_TRUE(seen.contains(8, 3, true));
}

// Past its capacity the table lets the entry seen longest ago go, with its digest, whatever node
// it belongs to; entries that left otherwise (forgotten, expired) make room as well.
TEST(SeenAnnouncements, PastItsCapacityTheEntrySeenLongestAgoGoesWithItsDigest) {
  // Capacity 3: eviction picks the smallest first instant, not the earliest insert call.
  SeenAnnouncements seen(3);
  const MonoTime t0{};
  const auto copy = [](uint8_t b) { return std::vector<uint8_t>{'{', b, '}'}; };
  ASSERT_TRUE(seen.insert(1, 1, true, t0 + 2s));
  ASSERT_TRUE(seen.insert(2, 1, true, t0 + 1s));  // the oldest, though taken second
  ASSERT_TRUE(seen.insert(1, 2, false, t0 + 3s));
  seen.remember_bytes(seen.digest_of(copy(2)), 2, 1, true);
  seen.remember_bytes(seen.digest_of(copy(1)), 1, 1, true);
  ASSERT_EQ(seen.digests(), 2u);

  // The fourth entry pushes the table past 3, so node 2's entry (instant t0+1s) is evicted along
  // with its digest, and node 2 drops out of the node count.
  EXPECT_TRUE(seen.insert(3, 1, true, t0 + 4s));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(2, 1, true)) << "seen longest ago";
  EXPECT_FALSE(seen.contains_bytes(seen.digest_of(copy(2))));
  EXPECT_EQ(seen.digests(), 1u) << "its digest went with it";
  EXPECT_EQ(seen.nodes(), 2u) << "and its node, which held nothing else";
  EXPECT_TRUE(seen.contains(1, 1, true));
  EXPECT_TRUE(seen.contains(3, 1, true));

  // Forgetting node 1 drops its two entries (and the copy(1) digest), leaving only node 3's, so
  // the next two inserts fit without evicting.
  EXPECT_EQ(seen.forget_node(1), 2u);
  EXPECT_TRUE(seen.insert(4, 1, true, t0 + 5s));
  EXPECT_TRUE(seen.insert(5, 1, true, t0 + 6s));
  EXPECT_TRUE(seen.contains(3, 1, true)) << "the forgotten entries made room: nothing else left";
  // The table now holds nodes 3, 4 and 5; node 6 evicts node 3, whose instant t0+4s is the oldest.
  EXPECT_TRUE(seen.insert(6, 1, true, t0 + 7s));
  EXPECT_FALSE(seen.contains(3, 1, true));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.digests(), 0u);

  // At t0+605s node 4 (t0+5s) is 600 s old; nodes 5 and 6 are 599 s and 598 s old.
  EXPECT_EQ(seen.remove_expired(t0 + 605s), 1u) << "node 4's; the others are younger than 600 s";
  EXPECT_TRUE(seen.insert(7, 1, true, t0 + 8s));
  EXPECT_TRUE(seen.contains(5, 1, true)) << "the expired entry made room";
  EXPECT_EQ(seen.size(), 3u);
}

// A flood of distinct announcements (each signed under a key of its own, as a holder of the mesh
// key who made up 20,000 identities could send) leaves at most the capacity behind.
TEST(SeenAnnouncements, AFloodOfNewNodesStaysWithinTheCapacity) {
  // Capacity 1,000; instants are n milliseconds after t0, so the lowest n are the ones seen
  // longest ago and are evicted first.
  SeenAnnouncements seen(1'000);
  const MonoTime t0{};
  for (uint64_t n = 1; n <= 20'000; ++n) {
    ASSERT_TRUE(seen.insert(n, 1, true, t0 + std::chrono::milliseconds(n)));
    // The two low bytes of n differ for every n up to 20,000, so each announcement gets a distinct
    // digest.
    seen.remember_bytes(seen.digest_of(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}),
                        n, 1, true);
  }
  // Only n = 19,001 to 20,000 remain, each the single entry of its node with one digest.
  EXPECT_EQ(seen.size(), 1'000u);
  EXPECT_EQ(seen.nodes(), 1'000u);
  EXPECT_EQ(seen.digests(), 1'000u);
  EXPECT_TRUE(seen.contains(20'000, 1, true));
  EXPECT_TRUE(seen.contains(19'001, 1, true));
  EXPECT_FALSE(seen.contains(19'000, 1, true));
  // Every surviving instant is at most t0+20s, so all of them are at least 600 s old at t0+700s.
  EXPECT_EQ(seen.remove_expired(t0 + 700s), 1'000u);
  EXPECT_EQ(seen.digests(), 0u);
}

// The wall clock is set to kNow so row expiries and aged-entry stamps line up with it; the
// destructor triggers the sweep's signal before shutting the runtime down, covering tests that
// fail before they trigger it.
struct NodeSweep : ::testing::Test {
  NodeSweep() { m.clock.set_wall(WallTime{} + std::chrono::seconds(kNow)); }
  ~NodeSweep() override {
    shutdown.trigger();
    m.rt.shutdown();
  }
  // The sweep reaches three shared tables: seen announcements, organisation capability rows and
  // the aged SweepTable.
  NodeSweepTargets targets{std::make_shared<SeenAnnouncements>(), std::make_shared<behavior::OrgCapabilityStore>(),
                           std::make_shared<SweepTable>()};
  ManualRuntime m;
  runtime::ShutdownSignal shutdown;
};

TEST_F(NodeSweep, EachTickSweepsAllThreeTables) {
  const MonoTime start = m.clock.now();
  targets.seen->insert(1, 1, true, start);
  targets.seen->insert(2, 1, true, start + 30s);
  add_row(*targets.org_store, 1, kNow + 60);
  add_row(*targets.org_store, 2, kNow + 61);
  const uint64_t now_us = kNow * 1'000'000;
  // One aged entry is stamped one microsecond beyond kExpiryMaxAgeMicros before the wall now, the
  // other at the wall now.
  targets.aged->insert(SweepTable::make_entry({}, now_us - kExpiryMaxAgeMicros - 1));
  targets.aged->insert(SweepTable::make_entry({1}, now_us));

  auto h = m.rt.spawn(periodic_node_sweep(targets, wire::Duration::from_secs(60), shutdown));
  // The old aged entry goes before any timer fires, while the seen entries and both rows are still
  // too young.
  ASSERT_TRUE(wait_until([&] { return targets.aged->removed() == 1; })) << "the first pass runs at once";
  EXPECT_EQ(targets.seen->size(), 2u);
  EXPECT_EQ(rows(*targets.org_store), 2u);

  ASSERT_TRUE(m.wait_timers(1));
  // Ticks fall at 60 s steps up to 540 s; the rows expiring at kNow+60 and kNow+61 are gone by
  // then, while the seen entries from 0 s and 30 s are at most 540 s old.
  m.clock.advance(599s);  // ticks at 60 s steps up to 540 s: nothing is old enough yet
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(rows(*targets.org_store), 0u) << "both rows expired on the way";
  EXPECT_EQ(targets.seen->size(), 2u);
  // At the 600 s tick entry 1 is 600 s old and leaves; entry 2 is 570 s old.
  m.clock.advance(1s);  // the 600 s tick
  ASSERT_TRUE(wait_until([&] { return targets.seen->size() == 1; }));
  EXPECT_TRUE(targets.seen->contains(2, 1, true)) << "only 570 s old";
  // The aged entry stamped at the start is still well within the hour.
  EXPECT_EQ(targets.aged->size(), 1u);

  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
}

// A zero period acts as one second: the row expiring at kNow+1 is gone once the clock has moved 1
// s.
TEST_F(NodeSweep, AZeroPeriodTicksEverySecondAndTheLargestOnlyWaitsForShutdown) {
  add_row(*targets.org_store, 1, kNow + 1);
  auto h = m.rt.spawn(periodic_node_sweep(targets, wire::Duration{}, shutdown));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return rows(*targets.org_store) == 0; }));
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));

  runtime::ShutdownSignal second;
  add_row(*targets.org_store, 2, kNow);
  targets.aged->insert(SweepTable::make_entry({}, 0));
  // With the largest period no pass runs at all, not even the first: the row expiring at kNow and
  // the aged entry stamped 0 both survive an hour of clock time.
  auto off = m.rt.spawn(periodic_node_sweep(targets, wire::Duration::max(), second));
  ASSERT_TRUE(qel::test::settle(m.rt));
  m.clock.advance(3600s);
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(rows(*targets.org_store), 1u) << "no tick ever";
  EXPECT_EQ(targets.aged->size(), 1u);
  second.trigger();
  ASSERT_TRUE(wait_until([&] { return off.is_finished(); }));
}

// node_sweep_pass drops a window from every map in rate_windows once its age reaches rate_window;
// 10 s and 11 s go, 9,999 ms and 0 s stay.
TEST(NodeSweepPass, RateWindowsWhoseLengthHasPassedLeaveEveryMap) {
  ManualClock clock;
  const MonoTime now = clock.now();
  NodeSweepTargets t;
  t.rate_windows = {std::make_shared<RateWindowMap>(), std::make_shared<RateWindowMap>()};
  t.rate_window = 10s;
  struct Case {
    uint64_t peer;
    Nanos age;
    bool stays;
  };
  const Case cases[] = {{1, 10s, false}, {2, 11s, false}, {3, 9999ms, true}, {4, 0s, true}};
  for (const auto& windows : t.rate_windows) {
    for (const Case& c : cases) windows->insert_or_assign(c.peer, RateWindow{3, now - c.age});
  }
  node_sweep_pass(t, now, clock.wall());
  for (const auto& windows : t.rate_windows) {
    EXPECT_EQ(windows->size(), 2u);
    for (const Case& c : cases) EXPECT_EQ(windows->get(c.peer).has_value(), c.stays) << c.peer;
  }
  // One second later peer 3's window is 10.999 s old and goes, while peer 4's is 1 s old and
  // stays, so the count is 1.
  EXPECT_EQ(sweep_rate_windows(*t.rate_windows[0], 10s, now + 1s), 1u) << "peer 3's window ends in turn";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
