/*
 * Tests that a grant stays in the shared grant map while any registration set still holds its key.
 * When the last holder is dropped, the grant leaves the map, the map's counter rises by one, and
 * only the kind 2 record-index rows of that grant and bound key lose their evaluated record. The
 * fixture puts a fresh registration table, a fresh grant map and the fixture's own index into one
 * parts bundle. It evaluates three probe rows before each test, so every test starts with all rows
 * evaluated. A last test checks that the grant map's counter stops below the top of the uint64
 * range.
 */
#include "src/adapter/qel/mesh/org/grant_registration.hpp"
#include "tests/mesh/index_fixture.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using testing::IndexFixture;
using testing::key32;

struct RegistrationFixture : IndexFixture {
  // The parts share the fixture's `index`, so a release clears records in the same index that
  // `pull_everything` filled.
  GrantRegistrationParts parts{std::make_shared<GrantRegistrationTable>(), std::make_shared<GrantMap>(), index};
  const Key32 gid = key32(0x70);
  const Key32 bound = key32(0xB0);
  // The three rows each differ from `grant_row` in one field: `other_bound` only in its bound key
  // and `subject_row` only in its kind. They show exactly which rows a release touches.
  const RowKey grant_row = RowKey::make(2, gid, bound, key32(1));
  const RowKey other_bound = RowKey::make(2, gid, key32(0xB1), key32(1));
  const RowKey subject_row = RowKey::make(1, gid, bound, key32(1));

  // The stamp tells apart entries stored under the same id, as 9 against 10 in the replacement
  // test.
  std::shared_ptr<const GrantEntry> entry(uint64_t stamp) {
    auto e = std::make_shared<GrantEntry>();
    e->bound_key = bound;
    e->stamp = stamp;
    return e;
  }
  // Each row gets one stored entry and is put into the index. Owner 1 then pulls everything, and
  // the assertion requires that nothing is left pending, so all three rows hold an evaluated
  // record before any test step.
  void pull_everything() {
    for (const auto& k : {grant_row, other_bound, subject_row}) {
      store->entries[k] = {RowEntry{key32(5), key32(6), 1000, 0}};
      index->put_row(k);
    }
    index->set_owner(1);
    ASSERT_EQ(index->pull(1, PullRequest::full()).kind, PullOutcome::Kind::NothingPending);
  }
  // A row counts as evaluated while its `evaluated` slot holds a record.
  bool evaluated(const RowKey& k) const { return index->row(k)->evaluated.load() != nullptr; }
};

TEST(GrantRegistration, TheGrantStaysUntilItsLastHolderGoes) {
  RegistrationFixture f;
  f.pull_everything();
  const Key32 reg = key32(0x33);
  register_grant(f.parts, reg, f.gid, f.entry(9));
  register_grant(f.parts, reg, f.gid, f.entry(9));
  // The counter is read after registration so the release can be shown to raise it by exactly one.
  const uint64_t counter = f.parts.grants->counter();

  auto first = std::make_shared<GrantRegistrationSet>(f.parts, std::vector<Key32>{reg});
  auto second = std::make_shared<GrantRegistrationSet>(f.parts, std::vector<Key32>{reg});
  // Dropping one of two sets leaves one holder, so the grant and its evaluated row must both
  // survive.
  first.reset();
  EXPECT_EQ(f.parts.table->entries.at(reg).holders, 1u);
  EXPECT_TRUE(f.parts.grants->load()->grants.contains(f.gid));
  EXPECT_TRUE(f.evaluated(f.grant_row));

  // The wake count is read before the last release, which must notify exactly once.
  const uint64_t wakes = f.wake->notifications();
  second.reset();
  EXPECT_TRUE(f.parts.table->entries.empty());
  EXPECT_FALSE(f.parts.grants->load()->grants.contains(f.gid));
  EXPECT_EQ(f.parts.grants->counter(), counter + 1);
  // The published snapshot carries the new counter value as its version.
  EXPECT_EQ(f.parts.grants->load()->version, counter + 1);
  // Exactly the kind 2 rows of that grant and bound key: evaluated slot emptied, binding kept.
  EXPECT_FALSE(f.evaluated(f.grant_row));
  EXPECT_TRUE(f.evaluated(f.other_bound));
  EXPECT_TRUE(f.evaluated(f.subject_row));
  // Only the cleared `grant_row` waits to be evaluated again.
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_EQ(f.wake->notifications(), wakes + 1);
}

TEST(GrantRegistration, AGrantReplacedMeanwhileIsLeftAlone) {
  RegistrationFixture f;
  f.pull_everything();
  const Key32 reg = key32(0x33);
  register_grant(f.parts, reg, f.gid, f.entry(9));
  // This put replaces the stamp 9 entry that `reg` registered with a stamp 10 entry under the same
  // id.
  f.parts.grants->put(f.gid, f.entry(10));  // a newer grant under the same id
  const uint64_t counter = f.parts.grants->counter();
  { GrantRegistrationSet set(f.parts, {reg, key32(0x99)}); }  // the second key was never registered
  // The set in the block above is destroyed at its closing brace, so the release has already run
  // here, and the unregistered key 0x99 must not disturb it. The table empties, but the newer
  // grant, the counter, the evaluated row and the pending count all stay as they were.
  EXPECT_TRUE(f.parts.table->entries.empty());
  ASSERT_TRUE(f.parts.grants->load()->grants.contains(f.gid));
  EXPECT_EQ(f.parts.grants->load()->grants.at(f.gid)->stamp, 10u);
  EXPECT_EQ(f.parts.grants->counter(), counter);
  EXPECT_TRUE(f.evaluated(f.grant_row));
  EXPECT_EQ(f.index->pending_count(), 0u);
}

TEST(GrantMap, CounterStopsBelowTheTopAndMarksSnapshotsExhausted) {
  GrantMap map;
  // Starting 3 below the top, the first put lifts the counter to UINT64_MAX - 2 and the snapshot
  // is not exhausted. The second put cannot go further: the counter stays and the snapshot is
  // marked exhausted, yet it still stores the grant, giving 2 grants.
  map.set_counter_for_testing(UINT64_MAX - 3);
  map.put(key32(1), std::make_shared<GrantEntry>());
  EXPECT_EQ(map.counter(), UINT64_MAX - 2);
  EXPECT_FALSE(map.load()->exhausted);
  map.put(key32(2), std::make_shared<GrantEntry>());
  EXPECT_EQ(map.counter(), UINT64_MAX - 2);
  EXPECT_TRUE(map.load()->exhausted);
  EXPECT_EQ(map.load()->grants.size(), 2u);
}

}  // namespace
}  // namespace qel::mesh
