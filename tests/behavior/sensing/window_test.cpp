// The sensing window: the minimum and halving of production intervals, due times, the active
// bound, generations that keep a late deactivation from undoing a newer admit, floor notices, and
// eviction of inactive entries only.
#include "src/adapter/qel/behavior/sensing/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using Kind = AdmitOutcome::Kind;

// A fixed reference instant that every test passes as "now"; later times are written as offsets
// from it, such as T + 1s.
const MonoTime T = MonoTime{} + 1000s;
Duration ms(uint64_t v) { return Duration::from_millis(v); }

// Builds a distinct interest for each n, named "s<n>", all with owner root Key32{7}. The tests
// look entries up through sensing_interest_key of the same interest, so equal n gives the same
// key.
SensingInterest interest(uint64_t n) {
  return SensingInterest{.name = "s" + std::to_string(n), .owner_root = Key32{7}};
}

TEST(SensingWindow, TheMinimumAndTheProductionInterval) {
  // Node 1, epoch 2 and a 50 ms minimum; the floor-notice test shows the role of the first two
  // arguments. A 40 ms request is refused with the minimum echoed back, and nothing is stored.
  SensingWindow w(1, 2, ms(50));
  EXPECT_EQ(w.admit(interest(0), ms(40), T), (AdmitOutcome{.kind = Kind::BelowMinimum, .minimum = ms(50)}));
  EXPECT_EQ(w.size(), 0u);
  struct Case {
    Duration requested, production;
  };
  // Each pair is a request followed by its expected production interval: half the request, raised
  // to the minimum if below it. 1000 ms halves to 500 ms. 99 ms halves to 49.5 ms and 50 ms halves
  // to 25 ms, and both are raised to 50 ms.
  const Case cases[] = {{ms(50), ms(50)}, {ms(1000), ms(500)}, {ms(3000), ms(1500)}, {ms(99), ms(50)}};
  uint64_t n = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(w.admit(interest(n), c.requested, T).kind, Kind::Admitted);
    const WindowEntry* e = w.find(sensing_interest_key(interest(n++)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->interval, c.production) << c.requested.text();
    EXPECT_EQ(e->next_due, T) << "the first reading is due at once";
    // An active entry holds its request; deactivation clears it, as a later test checks.
    EXPECT_TRUE(e->request);
    EXPECT_EQ(e->name, e->request->name);
  }
  EXPECT_EQ(w.active(), 4u);
  // 3 s 7 ns halves to 1 s 500000003 ns: the odd half nanosecond is dropped, not rounded up.
  EXPECT_EQ(halve(Duration(3, 7)), Duration(1, 500'000'003));
}

TEST(SensingWindow, RetimingMovesTheDueTime) {
  SensingWindow w(1, 2, ms(50));
  const Key32 k = sensing_interest_key(interest(1));
  w.admit(interest(1), ms(2000), T);
  const uint64_t g = w.generation();
  // Re-admitting with the same request keeps the due time but raises the window generation by one,
  // and the entry records that value as its admit_generation.
  w.admit(interest(1), ms(2000), T + 1s);
  EXPECT_EQ(w.find(k)->next_due, T) << "same interval: only the generations move";
  EXPECT_EQ(w.find(k)->admit_generation, g + 1);

  // A new interval recomputes the due time. With no reading produced yet, the due time is the
  // admit time itself.
  w.admit(interest(1), ms(4000), T + 1s);
  EXPECT_EQ(w.find(k)->next_due, T + 1s) << "nothing produced yet: due now";

  // Sets the time of the last reading directly. From here the due time is last_produced plus the
  // new interval, but never earlier than now. A 1000 ms request gives 500 ms, so T + 2.5 s,
  // already past at T + 3 s, which makes the entry due now. A 6000 ms request gives 3 s, so T + 5
  // s.
  w.find_mut(k)->last_produced = T + 2s;
  w.admit(interest(1), ms(1000), T + 3s);  // L + I = T + 2.5 s < now
  EXPECT_EQ(w.find(k)->next_due, T + 3s);
  w.admit(interest(1), ms(6000), T + 3s);  // L + I = T + 5 s
  EXPECT_EQ(w.find(k)->next_due, T + 5s);
}

TEST(SensingWindow, TheActiveBoundRefusesOnlyNewActivations) {
  SensingWindow w(1, 2, ms(50));
  // Fills the table up to the active bound with distinct interests.
  for (uint64_t i = 0; i < SensingWindow::kMaxActive; ++i) ASSERT_EQ(w.admit(interest(i), ms(100), T).kind, Kind::Admitted);
  const uint64_t g = w.generation();
  EXPECT_EQ(w.admit(interest(5000), ms(100), T).kind, Kind::Full);
  EXPECT_EQ(w.generation(), g) << "nothing changed";
  // A key that is already active can still be re-admitted with a new interval at the bound,
  // because it adds no activation.
  EXPECT_EQ(w.admit(interest(3), ms(200), T).kind, Kind::Admitted);
}

TEST(SensingWindow, AnOlderDeactivationLeavesANewerAdmitAlone) {
  SensingWindow w(1, 2, ms(50));
  const Key32 k = sensing_interest_key(interest(1));
  w.admit(interest(1), ms(100), T);
  // The generation right after the first admit, which is what a deactivation decided at that
  // moment would carry.
  const uint64_t decided = w.generation();
  w.admit(interest(1), ms(100), T);  // admitted again after the decision was taken
  // The second admit raised the entry's generation past decided, so this older deactivation is
  // ignored and the entry stays active.
  w.deactivate(k, decided);
  EXPECT_TRUE(w.find(k)->active());
  // With the current generation the deactivation applies: the entry stays in the table but loses
  // its request and drops out of the active count.
  w.deactivate(k, w.generation());
  EXPECT_FALSE(w.find(k)->active());
  EXPECT_FALSE(w.find(k)->request);
  EXPECT_EQ(w.active(), 0u);
  // Deactivating an inactive entry again leaves the count at zero instead of lowering it.
  w.deactivate(k, w.generation());  // already inactive
  EXPECT_EQ(w.active(), 0u);
}

TEST(SensingWindow, FloorNoticesNumberTheStream) {
  // floor_notice returns a registration delivery with no reading. It is stamped with the window's
  // node and epoch and the given revision and interval, and numbered from the entry's own sequence
  // counter. It leaves an inactive entry behind, so the counter carries over between notices.
  SensingWindow w(0x99, 4, ms(50));
  const UnsignedDelivery first = w.floor_notice(interest(1), ms(2000), 12);
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.node, 0x99u);
  EXPECT_EQ(first.epoch, 4u);
  EXPECT_EQ(first.revision, 12u);
  EXPECT_EQ(first.interval, ms(2000));
  EXPECT_EQ(first.kind.tag, DeliveryKind::kRegistration);
  EXPECT_EQ(first.status, 2);
  EXPECT_FALSE(first.reading);
  EXPECT_EQ(first.owner_root, Key32{7});
  EXPECT_EQ(first.name, "s1");
  EXPECT_FALSE(w.find(first.interest_key)->active());
  // A second notice on the same interest takes the next number.
  EXPECT_EQ(w.floor_notice(interest(1), ms(2000), 12).seq, 1u);
  EXPECT_EQ(w.active(), 0u);
  // Admitting keeps the counter: sequence numbers never repeat while the entry exists.
  w.admit(interest(1), ms(100), T);
  // The entry's seq is the next number to hand out, since the two notices used 0 and 1.
  EXPECT_EQ(w.find(first.interest_key)->seq, 2u);
}

TEST(SensingWindow, EvictionRemovesTheOldestInactiveEntriesOnly) {
  struct Case {
    uint64_t inactive;
    size_t removed;
  };
  // With 8193 entries, 3000 inactive ones lose 2049, leaving 6144. With only 1000 inactive, all
  // 1000 go and 7193 remain, because active entries are kept whatever the count.
  for (const auto& c : {Case{3000, 2049}, Case{1000, 1000}}) {
    WindowEntries entries;
    for (uint64_t i = 0; i < 8193; ++i) {
      Key32 k{};
      // The first eight bytes of the key hold i in little-endian order, so each i gives a distinct
      // key.
      for (size_t b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
      // Inactive entries get the generations 8193 down to ..., so the newest key is the oldest.
      WindowEntry e{.interest_key = k, .generation = 8193 - i};
      // Entries from index inactive onward get a name, which is what makes active() true for them
      // in this test.
      if (i >= c.inactive) e.name = "active";
      entries.emplace(k, std::move(e));
    }
    EXPECT_EQ(evict_inactive_entries(entries), c.removed) << c.inactive;
    EXPECT_EQ(entries.size(), 8193 - c.removed);
    size_t active = 0;
    uint64_t newest_removed_generation = 0;
    for (const auto& [k, e] : entries) active += e.active() ? 1 : 0;
    EXPECT_EQ(active, 8193 - c.inactive);
    // Rebuilds each inactive key to find the highest generation among the evicted entries.
    for (uint64_t i = 0; i < c.inactive; ++i) {
      Key32 k{};
      for (size_t b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
      if (!entries.contains(k)) newest_removed_generation = std::max(newest_removed_generation, 8193 - i);
    }
    // The kept inactive entries are all newer than every removed one.
    for (const auto& [k, e] : entries) {
      if (!e.active()) {
        EXPECT_GT(e.generation, newest_removed_generation);
      }
    }
  }
  // An empty table evicts nothing.
  WindowEntries small;
  EXPECT_EQ(evict_inactive_entries(small), 0u);
}

TEST(SensingWindow, EvictionNeverTouchesActiveEntries) {
  // 1024 active and 7169 inactive: 8193 entries, 2049 inactive removed.
  SensingWindow w(1, 2, ms(50));
  for (uint64_t i = 0; i < SensingWindow::kMaxActive; ++i) w.admit(interest(i), ms(100), T);
  // Each notice adds an inactive entry. The last one brings the table to 8193, and the eviction
  // that follows leaves 6144 entries with all 1024 active ones kept.
  for (uint64_t i = 0; i < 7169; ++i) w.floor_notice(interest(100'000 + i), ms(100), 0);
  EXPECT_EQ(w.size(), 6144u);
  EXPECT_EQ(w.active(), 1024u);
  for (uint64_t i = 0; i < SensingWindow::kMaxActive; ++i) ASSERT_NE(w.find(sensing_interest_key(interest(i))), nullptr);
}

TEST(SensingWindow, ConstructionFromTheNodesOptions) {
  // A zero minimum falls back to 50 ms.
  EXPECT_EQ(SensingWindow(1, 2, Duration::zero()).minimum(), ms(50));
  // from_options gives a disabled window when the epoch is missing or the first flag is false.
  EXPECT_FALSE(SensingWindow::from_options(true, std::nullopt, 1, ms(50), Duration::from_secs(30)).enabled());
  EXPECT_FALSE(SensingWindow::from_options(false, 5, 1, ms(50), Duration::from_secs(30)).enabled());
  // The 2 s minimum is capped to 1 s by the last argument, and the epoch comes from the second
  // argument.
  const SensingWindow capped = SensingWindow::from_options(true, 5, 1, Duration::from_secs(2), Duration::from_secs(1));
  ASSERT_TRUE(capped.enabled());
  EXPECT_EQ(capped.minimum(), Duration::from_secs(1));
  EXPECT_EQ(capped.epoch(), 5u);
  // A zero minimum with a zero cap still gives the 50 ms default.
  EXPECT_EQ(SensingWindow::from_options(true, 5, 1, Duration::zero(), Duration::zero()).minimum(), ms(50));
  SensingWindow disabled = SensingWindow::from_options(false, 5, 1, ms(50), ms(50));
  // A disabled window refuses every admit as Full.
  EXPECT_EQ(disabled.admit(interest(1), ms(100), T).kind, Kind::Full);
}

TEST(SensingWindow, APassTakesEveryDueEntryOnceAndSchedulesItsNextReading) {
  SensingWindow w(0x51, 9, ms(50));
  EXPECT_FALSE(w.next_due()) << "nothing active: no wake-up of its own";
  // The 4000 ms request gives a 2 s production interval due at T. The second interest gives 500 ms
  // due at T + 1s, so next_due reports the earlier time, T.
  ASSERT_EQ(w.admit(interest(1), ms(4000), T).kind, Kind::Admitted);  // produced every 2 s
  ASSERT_EQ(w.admit(interest(2), ms(1000), T + 1s).kind, Kind::Admitted);
  EXPECT_EQ(w.next_due(), T);

  const uint64_t before = w.generation();
  // Only s1 is due at T. Taking it raises the window generation by one and stamps the item with
  // that generation, the entry's first sequence number, the pass's revision 42, and the node and
  // epoch.
  auto due = w.take_due(T, 42);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].name, "s1");
  EXPECT_EQ(due[0].seq, 0u);
  EXPECT_EQ(due[0].generation, before + 1);
  EXPECT_EQ(due[0].revision, 42u);
  EXPECT_EQ(due[0].node, 0x51u);
  EXPECT_EQ(due[0].epoch, 9u);
  EXPECT_EQ(due[0].interval, ms(2000));
  ASSERT_TRUE(due[0].request);
  const WindowEntry* e = w.find(sensing_interest_key(interest(1)));
  // The next reading is scheduled one interval after this one, at T + 2 s, and next_due moves to
  // s2's T + 1 s.
  EXPECT_EQ(e->next_due, T + 2s);
  EXPECT_EQ(e->last_produced, T);
  EXPECT_EQ(e->generation, before + 1);
  EXPECT_EQ(w.next_due(), T + 1s);

  // Nothing is due before T + 1 s.
  EXPECT_TRUE(w.take_due(T + 500ms, 42).empty());
  due = w.take_due(T + 2s, 43);
  ASSERT_EQ(due.size(), 2u) << "both are due";
  for (const DueItem& item : due) {
    if (item.name == "s1") {
      EXPECT_EQ(item.seq, 1u) << "each firing takes the next number";
    }
  }

  // An entry whose next reading would not fit fires next after 365 days.
  SensingWindow far(1, 1, ms(50));
  const MonoTime end = MonoTime::max() - 1s;
  // The 10000 ms request gives a 5 s interval. end plus 5 s passes MonoTime::max(), and the due
  // time is held at max itself instead of wrapping.
  ASSERT_EQ(far.admit(interest(3), ms(10'000), end).kind, Kind::Admitted);
  ASSERT_EQ(far.take_due(end, 0).size(), 1u);
  EXPECT_EQ(far.find(sensing_interest_key(interest(3)))->next_due, MonoTime::max());
}

}  // namespace
}  // namespace qel::sensing
