// Real processes killed with SIGKILL in the middle of appends and compactions. Bounded for CI;
// the long soak is the crash benchmark program.

#include "tests/redex/crash_harness.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

// The body of the child processes: runs only when the crash tests start this program as one.
TEST(RedexCrashChild, Run) {
  const char* spec = std::getenv(crash::kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  std::_Exit(crash::run_child(spec));
}

void kill_rounds(const std::string& mode, int rounds) {
  test::TempDir tmp;
  const std::string dir = tmp / "chan";
  std::mt19937_64 rng(0x5EED0000 + rounds);
  const std::vector<std::string> argv = {"crash-child", "--gtest_filter=RedexCrashChild.Run"};
  uint64_t last_next = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto round = crash::kill_round(argv, mode, dir, rng, std::chrono::milliseconds(15));
    ASSERT_TRUE(round.verdict.ok) << "round " << i << ": " << round.verdict.why;
    EXPECT_EQ(round.verdict.lost, 0u) << "round " << i;
    EXPECT_GE(round.verdict.next_seq, last_next) << "round " << i;
    last_next = round.verdict.next_seq;
  }
  EXPECT_GT(last_next, static_cast<uint64_t>(rounds)) << "the children must have appended while being killed";
}

TEST(RedexCrash, KilledAppendersLoseNoSyncedEvent) { kill_rounds("append", 20); }

TEST(RedexCrash, KilledCompactionLeavesOneWholeGeneration) { kill_rounds("compact", 12); }

// Killed while it appends and sets the same ranges aside again and again: every event it reported
// durable is in the log or whole in a side file, and no side file is torn.
TEST(RedexCrash, KilledSetAsidesLoseNoReportedEvent) {
  test::TempDir tmp;
  const std::string dir = tmp / "chan";
  std::mt19937_64 rng(0x5EEDA51D);
  const std::vector<std::string> argv = {"crash-child", "--gtest_filter=RedexCrashChild.Run"};
  std::vector<crash::Batch> reported;
  for (int i = 0; i < 12; ++i) {
    const auto round = crash::kill_round(argv, "aside", dir, rng, std::chrono::milliseconds(80));
    ASSERT_TRUE(round.verdict.ok) << "round " << i << ": " << round.verdict.why;
    reported.insert(reported.end(), round.batches.begin(), round.batches.end());
    EXPECT_EQ(crash::missing_events(dir, reported), 0u) << "round " << i;
  }
  const auto sides = list_side_files(StorageEnv::system(), dir);
  ASSERT_TRUE(sides.ok());
  EXPECT_GT(sides->size(), 0u) << "the children must have set events aside while being killed";
  RecordProperty("batches_reported", static_cast<int>(reported.size()));
  RecordProperty("ranges_set_aside_again", static_cast<int>(std::count_if(
      sides->begin(), sides->end(), [](const SideFile& f) { return f.range.ordinal > 1; })));
  RecordProperty("side_files", static_cast<int>(sides->size()));
}

}  // namespace
}  // namespace qel::redex
