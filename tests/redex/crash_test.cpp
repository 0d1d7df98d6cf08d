// Real processes killed with SIGKILL in the middle of appends and compactions. Bounded for CI;
// the long soak is the crash benchmark program.

#include "tests/redex/crash_harness.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::redex
