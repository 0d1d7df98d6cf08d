// Waiting for the process to go quiet: it waits out work handed from thread to thread, gives up
// on a thread that never rests, and stops early once the caller's condition holds.
#include "tests/support/process_quiet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::test {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Spins for about `d` of real time without sleeping.
void busy_for(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Two threads that pass a token back and forth `rounds` times, working a little at each hand:
// between hands both are asleep for a moment, so only the count tells the work apart from rest.
struct PingPong {
  explicit PingPong(int rounds) : rounds(rounds) {
    for (int side = 0; side < 2; ++side) {
      threads[side] = std::thread([this, side] {
        std::unique_lock lock(mu);
        for (;;) {
          cv.wait(lock, [&] { return stop || (turn == side && hands < this->rounds); });
          if (stop) return;
          lock.unlock();
          busy_for(200us);
          lock.lock();
          ++hands;
          turn = 1 - side;
          cv.notify_all();
        }
      });
    }
  }
  ~PingPong() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
  void start() {
    std::lock_guard lock(mu);
    turn = 0;
    cv.notify_all();
  }
  int done_hands() {
    std::lock_guard lock(mu);
    return hands;
  }

  const int rounds;
  std::mutex mu;
  std::condition_variable cv;
  int turn = -1;  // guarded by mu
  int hands = 0;  // guarded by mu
  bool stop = false;  // guarded by mu
  std::thread threads[2];
};

TEST(WaitQuiet, ReturnsOnlyOnceWorkHandedBetweenThreadsIsAllDone) {
  PingPong p(400);
  ASSERT_TRUE(wait_quiet(10s)) << "two threads parked on a condition are quiet";
  EXPECT_EQ(p.done_hands(), 0);
  p.start();
  ASSERT_TRUE(wait_quiet(60s));
  EXPECT_EQ(p.done_hands(), 400);
}

TEST(WaitQuiet, GivesUpOnAThreadThatNeverRestsUnlessTheConditionHolds) {
  std::atomic<bool> stop{false};
  // A thread that spins is running or runnable at every look, however loaded the machine; one
  // that naps in short steps can go unscheduled long enough to look asleep.
  std::thread ticking([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_quiet(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(wait_quiet(10s, [] { return true; }));
  stop.store(true);
  ticking.join();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::test
