// The audience state's close: empties it for good and hands out its sweeper's slot, whose task is
// aborted only when the slot is free; the tables' keys hash apart.
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using test::ManualRuntime;
using test::wait_until;

// Only byte 0 varies, so small b values give distinct keys.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k[0] = b;
  return k;
}

using ParkedSweeper = ::qel::test::ParkedTask;

// close clears both audience tables and resets marker and counter without aborting the sweeper; it
// returns the shared slot so the caller can abort the sweeper separately.
TEST(OrgAudienceState, CloseEmptiesTheStateForGoodAndHandsOutTheSweeperSlot) {
  ManualRuntime m;
  OrgAudienceState state;
  // A task parked on the manual runtime; its ended flag turns true only once the task has been
  // stopped.
  ParkedSweeper sweeper(m.rt);
  {
    std::lock_guard lock(state.mu);
    // Each entry's deadline (100 + i) also keys its deadlines row, so the two tables agree before
    // close.
    for (uint8_t i = 0; i < 20; ++i) {
      const AudienceKey a{.form = 1, .scope = i, .key = key_of(i)};
      state.entries.emplace(a, AudienceEntry{.deadline = 100u + i, .holders = 1});
      state.deadlines.emplace(100u + i, a);
    }
    // Non-zero marker and counter make close's reset observable.
    state.marker = 3;
    state.counter = 5;
  }
  (void)state.sweeper->replace(std::move(sweeper.task));
  // Recorded so the check after close can show the entries were cleared without shrinking the
  // table.
  const size_t buckets = state.entries.bucket_count();

  const std::shared_ptr<SweeperSlot> slot = state.close();
  // The returned pointer is the state's own slot, not a copy.
  EXPECT_EQ(slot, state.sweeper);
  EXPECT_TRUE(state.closed());
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.entries.bucket_count(), buckets);  // the table keeps its capacity
  EXPECT_TRUE(state.deadlines.empty());
  EXPECT_EQ(state.marker, OrgAudienceState::kNoMarker);
  EXPECT_EQ(state.counter, 0u);
  EXPECT_FALSE(sweeper.ended->load());  // close itself aborts nothing

  // The slot is free and holds a task, so the abort goes through and the parked task ends.
  EXPECT_TRUE(slot->try_abort());
  EXPECT_TRUE(wait_until([&] { return sweeper.ended->load(); }));
  // Aborting stops the task but leaves its handle stored in the slot.
  EXPECT_TRUE(state.sweeper->with([](const auto& v) { return v.has_value(); }));  // the handle stays in the slot

  // Once closed, close again returns the same slot and stays closed.
  EXPECT_EQ(state.close(), slot);  // a second close is harmless
  EXPECT_TRUE(state.closed());
}

TEST(SweeperSlot, AnEmptySlotAbortsNothing) {
  OrgAudienceState state;
  // With no task ever stored, try_abort answers false and the slot stays empty.
  EXPECT_FALSE(state.close()->try_abort());
  EXPECT_FALSE(state.sweeper->with([](const auto& v) { return v.has_value(); }));
}

TEST(SweeperSlot, ASlotHeldBySomeoneElseIsLeftAlone) {
  ManualRuntime m;
  ParkedSweeper sweeper(m.rt);
  SweeperSlot slot;
  (void)slot.replace(std::move(sweeper.task));

  // locked tells the test that the holder thread is inside with(); release lets that thread leave.
  // This keeps the slot busy for exactly the try_abort below.
  std::promise<void> locked, release;
  std::thread holder([&] {
    slot.with([&](auto&) {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  // While another thread holds the slot, try_abort returns false at once instead of waiting.
  EXPECT_FALSE(slot.try_abort());
  release.set_value();
  holder.join();

  // The refused try left the task running.
  EXPECT_FALSE(slot.with([](const auto& task) { return task->is_finished(); }));
  EXPECT_FALSE(sweeper.ended->load());
  // Once the holder has left, the same call succeeds.
  EXPECT_TRUE(slot.try_abort());  // free again: now it is aborted
  EXPECT_TRUE(wait_until([&] { return sweeper.ended->load(); }));
}

// key_bytes keeps fields apart. Plain concatenation of "ab" with key_of(0) and of "a" with
// key_of('b') would both start with 'a', 'b', 0, so the encoding has to mark where the name ends.
TEST(SensingKeys, DistinctKeysNeverShareBytes) {
  const SensingKey a{.name = "ab", .interest_key = key_of(0), .node = 1};
  const SensingKey b{.name = "a", .interest_key = key_of('b'), .node = 1};
  EXPECT_NE(a.key_bytes(), b.key_bytes());
  EXPECT_NE((SensingKey{.name = "x", .interest_key = key_of(1), .node = 1}.key_bytes()),
            (SensingKey{.name = "x", .interest_key = key_of(1), .node = 2}.key_bytes()));
  EXPECT_NE((AudienceKey{.form = 1, .scope = 0, .key = key_of(1)}.key_bytes()),
            (AudienceKey{.form = 2, .scope = 0, .key = key_of(1)}.key_bytes()));

  // Used as hash-map keys through SipHasher, the two keys stay separate entries.
  std::unordered_map<SensingKey, int, wire::SipHasher> map;
  map[a] = 1;
  map[b] = 2;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(a), 1);
}

TEST(OrgAudienceState, RemoveTakesTheEntryAndOnlyItsOwnDeadlineRow) {
  OrgAudienceState state;
  const AudienceKey a{.form = 1, .scope = 9, .key = key_of(1)};
  const AudienceKey b{.form = 2, .key = key_of(2)};
  // The lock is held throughout, covering both the direct table edits and remove.
  std::lock_guard lock(state.mu);
  state.entries.emplace(a, AudienceEntry{.deadline = 100, .holders = 1, .token = 7});
  state.entries.emplace(b, AudienceEntry{.deadline = 100, .holders = 1, .token = 8});
  // Both rows share deadline 100, and b's row goes in first, so remove has to find a's row by its
  // key rather than by deadline alone.
  state.deadlines.emplace(100, b);
  state.deadlines.emplace(100, a);

  const auto removed = state.remove(a);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->token, 7u);
  EXPECT_EQ(state.entries.count(a), 0u);
  EXPECT_EQ(state.entries.count(b), 1u);
  ASSERT_EQ(state.deadlines.size(), 1u);
  // The row left behind is b's, at the same deadline.
  EXPECT_EQ(state.deadlines.begin()->second, b);

  // A second remove of a finds nothing and leaves b's row in place.
  EXPECT_FALSE(state.remove(a).has_value());  // already gone: nothing else changes
  EXPECT_EQ(state.deadlines.size(), 1u);
}

TEST(OrgAudienceState, ReleaseHooksAnswerOnlyOnceInstalledAndCanBeReplaced) {
  OrgAudienceState state;
  const AudienceScopeRecord scope{{4, 5}};
  // With no hooks installed, refresh answers empty instead of failing.
  EXPECT_FALSE(state.refresh(scope).has_value());

  std::vector<uint8_t> flags;
  // refresh answers bytes[0] (4), and expire_due answers bytes[1] - 3 (5 - 3 = 2) while recording
  // the flag it received.
  state.install_release_hooks({.refresh = [](const AudienceScopeRecord& s) { return std::optional<uint32_t>(s.bytes[0]); },
                               .expire_due = [&](const AudienceScopeRecord& s, uint8_t flag) {
                                 flags.push_back(flag);
                                 return static_cast<uint8_t>(s.bytes[1] - 3);
                               }});
  EXPECT_EQ(state.refresh(scope), std::optional<uint32_t>(4));
  EXPECT_EQ(state.expire_due(scope, 0), 2);
  EXPECT_EQ(flags, std::vector<uint8_t>{0});

  // Installing again replaces both hooks; the calls below answer from the new pair.
  state.install_release_hooks({.refresh = [](const AudienceScopeRecord&) { return std::optional<uint32_t>(); },
                               .expire_due = [](const AudienceScopeRecord&, uint8_t) { return uint8_t{1}; }});
  EXPECT_FALSE(state.refresh(scope).has_value());
  EXPECT_EQ(state.expire_due(scope, 0), 1);
}

// Installing only one hook, calling expire_due with no hooks, and a hook answer of 3 each abort
// with the message shown. Answers of 2 and 1 passed in the previous test.
TEST(OrgAudienceStateDeathTest, ReleaseHookContractBreachesAreFatal) {
  const AudienceScopeRecord scope{{1}};
  EXPECT_DEATH(
      {
        OrgAudienceState state;
        state.install_release_hooks(
            {.refresh = [](const AudienceScopeRecord&) { return std::optional<uint32_t>(1); }, .expire_due = {}});
      },
      "BUG: audience release hooks installed without both hooks");
  EXPECT_DEATH(
      {
        OrgAudienceState state;
        state.expire_due(scope, 0);
      },
      "BUG: OrgAudienceState::expire_due called with no release hooks installed");
  EXPECT_DEATH(
      {
        OrgAudienceState state;
        state.install_release_hooks({.refresh = [](const AudienceScopeRecord&) { return std::optional<uint32_t>(1); },
                                     .expire_due = [](const AudienceScopeRecord&, uint8_t) { return uint8_t{3}; }});
        state.expire_due(scope, 0);
      },
      "BUG: OrgAudienceState::expire_due hook answered outcome 3");
}

}  // namespace
}  // namespace qel::sensing
