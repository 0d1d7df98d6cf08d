// The adjacency table (reports heard, trimmed to the most recently seen) and the rate table of
// reports sent.
#include "src/adapter/qel/mesh/core/adjacency_table.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

TEST(AdjacencyTable, ANewPairOrAGreaterSequenceIsNewerAndEveryReportMovesTheStamp) {
  AdjacencyTable t;
  EXPECT_TRUE(t.record(1, 2, 10));
  const uint64_t first = t.get(1, 2)->stamp;
  EXPECT_FALSE(t.record(1, 2, 10)) << "same sequence";
  EXPECT_FALSE(t.record(1, 2, 9)) << "lower sequence";
  EXPECT_EQ(t.get(1, 2)->sequence, 10u);
  EXPECT_GT(t.get(1, 2)->stamp, first) << "only the stamp moved";
  EXPECT_TRUE(t.record(1, 2, 11));
  EXPECT_EQ(t.get(1, 2)->sequence, 11u);
  EXPECT_TRUE(t.record(3, 2, 1)) << "another reporter about the same neighbour is a pair of its own";
  EXPECT_EQ(t.size(), 2u);
}

TEST(AdjacencyTable, The8193rdPairTrimsToThe6144MostRecentlySeen) {
  AdjacencyTable t;
  for (uint64_t n = 0; n < 8192; ++n) t.record(1, 1000 + n, 1);
  EXPECT_EQ(t.size(), 8192u);
  // Seen again: the oldest pair becomes one of the most recent.
  t.record(1, 1000, 1);
  t.record(2, 1, 1);  // the 8,193rd pair
  EXPECT_EQ(t.size(), AdjacencyTable::kKeepAfterTrim);
  EXPECT_TRUE(t.get(2, 1));
  EXPECT_TRUE(t.get(1, 1000)) << "refreshed before the trim";
  EXPECT_FALSE(t.get(1, 1001)) << "among the least recently seen";
  // Exactly the 6,144 highest stamps are left: pairs 1000 + 2050 .. 1000 + 8191 and the two above.
  EXPECT_FALSE(t.get(1, 1000 + 2049));
  EXPECT_TRUE(t.get(1, 1000 + 2050));
  EXPECT_TRUE(t.get(1, 1000 + 8191));
}

TEST(AdjacencyTable, RemovingAReporterLeavesTheOthersReports) {
  AdjacencyTable t;
  t.record(1, 2, 1);
  t.record(1, 3, 1);
  t.record(2, 1, 1);
  EXPECT_EQ(t.remove_reporter(1), 2u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.get(2, 1));
}

// The erasure at each install of a peer's session visits that peer's pairs alone, with the table
// at its bound: the reports of other reporters are not looked at.
TEST(AdjacencyTable, RemovingAReporterVisitsItsOwnPairsAloneWhateverTheOthersHold) {
  AdjacencyTable t;
  for (uint64_t n = 0; n < AdjacencyTable::kTrimAbove - 3; ++n) t.record(100 + n / 16, n, 1);
  t.record(1, 2, 1);
  t.record(1, 3, 1);
  t.record(1, 4, 1);
  ASSERT_EQ(t.size(), AdjacencyTable::kTrimAbove);
  for (int round = 0; round < 100; ++round) {
    const uint64_t before = t.visited();
    EXPECT_EQ(t.remove_reporter(1), round == 0 ? 3u : 0u);
    EXPECT_EQ(t.visited() - before, round == 0 ? 3u : 0u);
  }
  EXPECT_EQ(t.size(), AdjacencyTable::kTrimAbove - 3);
  EXPECT_TRUE(t.get(100, 0));
  // The teardown's removal by a test of the reporter takes whole reporters in one walk.
  EXPECT_EQ(t.remove_reporters([](uint64_t r) { return r == 100 || r == 101; }), 32u);
  EXPECT_EQ(t.size(), AdjacencyTable::kTrimAbove - 3 - 32);
  EXPECT_FALSE(t.get(101, 16));
  EXPECT_TRUE(t.get(102, 32));
}

TEST(ReportRateTable, OnePerSecondPerNeighbourAndExcludedNode) {
  ManualClock clock;
  ReportRateTable t;
  const MonoTime t0 = clock.now();
  EXPECT_TRUE(t.admit(5, std::nullopt, t0));
  EXPECT_FALSE(t.admit(5, std::nullopt, t0 + 999ms));
  EXPECT_TRUE(t.admit(5, 7, t0 + 999ms)) << "another excluded node is another pair";
  EXPECT_TRUE(t.admit(5, 0, t0 + 999ms)) << "excluding node 0 is not excluding nobody";
  EXPECT_TRUE(t.admit(5, std::nullopt, t0 + 1s));
  EXPECT_FALSE(t.admit(5, std::nullopt, t0 + 1500ms)) << "the admitted report restarted the second";
  EXPECT_FALSE(t.admit(5, 7, t0)) << "a stamp in the future holds the report back";
}

TEST(ReportRateTable, PastTheLimitOldPairsArePruned) {
  ManualClock clock;
  ReportRateTable t;
  const MonoTime t0 = clock.now();
  for (uint64_t n = 0; n <= ReportRateTable::kPruneAbove; ++n) ASSERT_TRUE(t.admit(n, std::nullopt, t0));
  EXPECT_EQ(t.size(), ReportRateTable::kPruneAbove + 1) << "pruned, but nothing was a second old";
  EXPECT_TRUE(t.admit(5000, std::nullopt, t0 + 1s));
  EXPECT_EQ(t.size(), 1u) << "every pair a second old went; the new one stays";
}

// Reports about ever new nodes within one second: every pair stays (none is a second old), and the
// prunes that cannot take any of them are not run again on each report. Their walks add up to a
// few times the pairs, not pairs x reports; a second later one prune takes them all.
TEST(ReportRateTable, YoungPairsAreNotWalkedOnEveryReport) {
  ManualClock clock;
  ReportRateTable t;
  const MonoTime t0 = clock.now();
  constexpr uint64_t kPairs = 8 * ReportRateTable::kPruneAbove;
  for (uint64_t n = 0; n < kPairs; ++n) ASSERT_TRUE(t.admit(n, 7, t0 + std::chrono::microseconds(n)));
  EXPECT_EQ(t.size(), kPairs);
  EXPECT_LE(t.pruned_visits(), 4 * kPairs);
  EXPECT_FALSE(t.admit(0, 7, t0 + 999ms)) << "held back, pruned or not";
  EXPECT_TRUE(t.admit(kPairs, 7, t0 + 2s));
  EXPECT_EQ(t.size(), 1u) << "a second on, one prune took every old pair";
  EXPECT_TRUE(t.admit(0, 7, t0 + 2s)) << "a pruned pair is reported again";
}

TEST(AdjacencyTable, AReporterGoesWithItsPairsAloneAndTheCountStaysExact) {
  AdjacencyTable t;
  for (uint64_t n = 0; n < 3000; ++n) t.record(1, 1000 + n, 1);
  for (uint64_t n = 0; n < 5000; ++n) t.record(2, 1000 + n, 1);
  t.record(3, 5, 1);
  EXPECT_EQ(t.size(), 8001u);
  EXPECT_EQ(t.remove_reporter(2), 5000u);
  EXPECT_EQ(t.remove_reporter(2), 0u);
  EXPECT_EQ(t.size(), 3001u);
  EXPECT_TRUE(t.get(1, 1000 + 2999));
  EXPECT_TRUE(t.get(3, 5));
  EXPECT_FALSE(t.get(2, 1000));
  // The 8,193rd pair trims; the count is what is left, and a reporter's pairs go whole.
  for (uint64_t n = 0; n < 5192; ++n) t.record(4, n, 1);
  EXPECT_EQ(t.size(), AdjacencyTable::kKeepAfterTrim);
  EXPECT_TRUE(t.get(3, 5)) << "among the 6,144 most recently seen";
  EXPECT_FALSE(t.get(1, 1000)) << "among the least recently seen";
  EXPECT_EQ(t.remove_reporters([](uint64_t r) { return r == 4; }), 5192u);
  EXPECT_EQ(t.size(), AdjacencyTable::kKeepAfterTrim - 5192u);
}

}  // namespace
}  // namespace qel::mesh
