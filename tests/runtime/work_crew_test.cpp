// The work crew: every job of a run runs exactly once, on the caller and the helpers; a posted run
// goes on while its poster does something else and is whole once finished; a run asked for while
// another holds the crew runs on its own caller; many callers at once lose and repeat nothing.
#include "src/runtime/work_crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Counts the calls of each job index.
struct Tally {
  explicit Tally(size_t n) : calls(n) {}
  void operator()(size_t i) { calls[i].fetch_add(1, std::memory_order_relaxed); }
  bool each_once() const {
    for (const auto& c : calls) {
      if (c.load() != 1) return false;
    }
    return true;
  }
  std::vector<std::atomic<int>> calls;
};

// Spins (without timing anything) until `done` holds or 10 s passed.
template <typename F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkCrew, EveryJobOfARunRunsOnceWhateverTheHelpersAndCount) {
  struct Case {
    size_t helpers;
    size_t jobs;
    bool shared;  // the run is shared with the helpers
  };
  const Case cases[] = {{0, 0, false}, {0, 1, false}, {0, 50, false}, {3, 0, false},
                        {3, 1, false}, {3, 2, true},  {3, 32, true},  {1, 500, true}};
  for (const Case& c : cases) {
    WorkCrew crew(c.helpers);
    Tally tally(c.jobs);
    crew.run(c.jobs, tally);
    EXPECT_TRUE(tally.each_once()) << c.helpers << " helpers, " << c.jobs << " jobs";
    EXPECT_EQ(crew.shared_runs(), c.shared ? 1u : 0u) << c.helpers << " helpers, " << c.jobs << " jobs";
  }
}

TEST(WorkCrew, APostedRunGoesOnWithoutItsPosterAndIsWholeOnceFinished) {
  WorkCrew crew(2);
  Tally tally(64);
  WorkCrew::Posted posted = crew.post(64, tally);
  EXPECT_TRUE(posted.pending());
  // The helpers take every job while the poster only watches.
  EXPECT_TRUE(eventually([&] { return crew.helper_jobs() == 64; }));
  posted.finish();
  EXPECT_FALSE(posted.pending());
  EXPECT_TRUE(tally.each_once());

  // Finished at once, the poster runs what the helpers had not taken yet; a second finish and the
  // destructor do nothing more.
  Tally second(1000);
  {
    WorkCrew::Posted p = crew.post(1000, second);
    p.finish();
    p.finish();
  }
  EXPECT_TRUE(second.each_once());
  EXPECT_EQ(crew.shared_runs(), 2u);
}

TEST(WorkCrew, ARunAskedForWhileAnotherHoldsTheCrewRunsOnItsCaller) {
  WorkCrew crew(2);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  auto blocking = [&](size_t) {
    started.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  };
  WorkCrew::Posted held = crew.post(2, blocking);
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));  // both helpers busy

  Tally tally(40);
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(40);
  auto where = [&](size_t i) {
    tally(i);
    ran_on[i] = std::this_thread::get_id();
  };
  crew.run(40, where);  // would never return if it waited for the busy helpers
  EXPECT_TRUE(tally.each_once());
  for (const auto& id : ran_on) EXPECT_EQ(id, caller);
  EXPECT_EQ(crew.shared_runs(), 1u);

  release = true;
  held.finish();
  // Free again: the next run is shared.
  Tally after(8);
  crew.run(8, after);
  EXPECT_TRUE(after.each_once());
  EXPECT_EQ(crew.shared_runs(), 2u);
}

TEST(WorkCrew, ManyCallersAtOnceEachGetEveryJobRunOnce) {
  WorkCrew crew(3);
  constexpr int kCallers = 4;
  constexpr int kRuns = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRuns; ++r) {
        Tally tally(static_cast<size_t>(1 + (r * 7 + c) % 40));
        if (r % 2 == 0) {
          crew.run(tally.calls.size(), tally);
        } else {
          WorkCrew::Posted p = crew.post(tally.calls.size(), tally);
          p.finish();
        }
        if (!tally.each_once()) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::runtime
