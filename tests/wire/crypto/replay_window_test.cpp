/*
 * Tests ReplayWindow, which accepts a counter at or above next(), or below it when unseen and at
 * most 1023 behind the highest accepted, and then moves next() past the highest. A table of
 * scenarios pins the edges, a random run compares it with a set-based model, and a last test
 * checks that check_and_update allocates nothing.
 */
#include "wire/src/crypto/replay_window.hpp"

#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// The highest counter, which the table expects to be refused in every case.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Step {
  uint64_t counter;
  bool accepted;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Lets gtest print a scenario by its name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ReplayWindowScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReplayWindowScenario, AcceptsAndRefusesInOrder) {
  ReplayWindow window;
  const auto& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(window.check_and_update(steps[i].counter), steps[i].accepted)
        << "step " << i << ", counter " << steps[i].counter;
  }
}

// In EdgeOfTheWindow next is 5001, so 3977 is 1023 behind and accepted while 3976, at 1024, is
// refused; in CounterSpaceUsedUp, once kMax-1 is accepted every counter is refused, even kMax-4,
// which is inside the window.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayWindowScenario,
    ::testing::Values(
        Scenario{"ZeroOnceOnly", {{0, true}, {0, false}}},
        Scenario{"EdgeOfTheWindow",
                 {{5000, true}, {3978, true}, {3978, false}, {3977, true}, {3977, false}, {3976, false},
                  {5000, false}, {4999, true}}},
        Scenario{"Reordered", {{10, true}, {8, true}, {9, true}, {8, false}, {10, false}, {11, true}}},
        Scenario{"JumpClearsHistory", {{0, true}, {2000, true}, {0, false}, {1999, true}, {2000, false}}},
        // next = 2, counter 1025: distance exactly 1023 forgets 0 and 1; 2 (age 1023) is unseen.
        Scenario{"JumpOfExactly1023Clears",
                 {{0, true}, {1, true}, {1025, true}, {1, false}, {0, false}, {2, true}, {2, false}}},
        // A jump of 1022 keeps the oldest remembered counter at age 1023.
        Scenario{"JumpOf1022KeepsTheOldest", {{0, true}, {1023, true}, {0, false}, {1, true}}},
        Scenario{"ShiftAcrossWordBoundaries",
                 {{100, true}, {37, true}, {164, true}, {37, false}, {100, false}, {101, true}, {228, true},
                  {37, false}, {100, false}, {164, false}}},
        Scenario{"MaxCounterAlwaysRefused", {{kMax, false}, {0, true}, {kMax, false}, {kMax - 5, true}, {kMax, false}}},
        Scenario{"CounterSpaceUsedUp", {{kMax - 2, true}, {kMax - 3, true}, {kMax - 2, false}, {kMax - 1, true},
                                        {kMax - 4, false}, {kMax - 1, false}, {kMax, false}, {0, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// next() is one past the highest accepted counter, starting at 0; accepting an older counter
// leaves it unchanged.
TEST(ReplayWindow, NextTracksHighestAccepted) {
  ReplayWindow window;
  EXPECT_EQ(window.next(), 0u);
  EXPECT_TRUE(window.check_and_update(41));
  EXPECT_EQ(window.next(), 42u);
  EXPECT_TRUE(window.check_and_update(7));
  EXPECT_EQ(window.next(), 42u);
  EXPECT_FALSE(window.check_and_update(41));
  EXPECT_EQ(window.next(), 42u);
}

// Against a plain model: the set of accepted counters and the highest one. A counter is accepted
// when it is unseen and lies within 1023 of the highest so far (or above it).
TEST(ReplayWindow, MatchesAReferenceModelUnderRandomReordering) {
  // A fixed seed makes any failure reproducible.
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow window;
    std::set<uint64_t> seen;
    uint64_t next = 0;
    // Odd rounds start at 2^40 so that large counters are covered too.
    uint64_t base = round % 2 == 0 ? 0 : (uint64_t{1} << 40);
    for (int i = 0; i < 5000; ++i) {
      // Mostly near the front, sometimes far behind, sometimes a jump ahead.
      const uint64_t roll = rng() % 100;
      uint64_t c;
      if (roll < 70) {
        c = base + rng() % 64;
        base += rng() % 8;
      } else if (roll < 95) {
        // Up to 1100 behind next, on both sides of the 1023 limit.
        c = next > 1100 ? next - 1 - rng() % 1100 : rng() % 1100;
      } else {
        // A jump ahead moves base as well, so later near-front counters follow it.
        c = base + 900 + rng() % 300;
        base = c;
      }
      const bool fresh = seen.count(c) == 0;
      // The age is next-1-c, so with next 5001 the counter 3977 is 1023 behind and still accepted
      // if unseen.
      const bool expected = c >= next ? true : (next - 1 - c <= 1023 && fresh);
      ASSERT_EQ(window.check_and_update(c), expected) << "round " << round << " step " << i << " counter " << c;
      if (expected) {
        seen.insert(c);
        if (c >= next) next = c + 1;
      }
      ASSERT_EQ(window.next(), next);
    }
  }
}

TEST(ReplayWindow, CheckAllocatesNothing) {
  // Skips when the build cannot count allocations.
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  ReplayWindow window;
  qel::testing::AllocationCounter allocs;
  // Covers a fresh counter, an older one, a replay, a jump ahead and a far jump followed by an
  // older counter.
  for (uint64_t c : {uint64_t{5}, uint64_t{3}, uint64_t{5}, uint64_t{700}, uint64_t{100000}, uint64_t{99999}}) {
    (void)window.check_and_update(c);
  }
  EXPECT_EQ(allocs.count(), 0u);
}

}  // namespace
}  // namespace qel::wire
