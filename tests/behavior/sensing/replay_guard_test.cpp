// The forward log limits upstream interests per stream to one per window; the replay guard lets
// only new deliveries through and burns a stream's epoch on equivocation, and stays bounded
// without forgetting burned streams first.
#include "src/adapter/qel/behavior/sensing/forward_log.hpp"
#include "src/adapter/qel/behavior/sensing/replay_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using V = ReplayVerdict;

constexpr uint32_t k100ms = 100'000'000;

Key32 key_of(uint64_t n) {
  Key32 k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

TEST(InterestForwardLog, OneForwardPerWindow) {
  InterestForwardLog log;
  const MonoTime t0{};
  EXPECT_TRUE(log.should_forward(1, key_of(1), k100ms, t0));
  EXPECT_FALSE(log.should_forward(1, key_of(1), k100ms, t0 + 20ms));
  EXPECT_TRUE(log.should_forward(1, key_of(2), k100ms, t0 + 20ms)) << "another stream";
  EXPECT_TRUE(log.should_forward(2, key_of(1), k100ms, t0 + 20ms)) << "another serving node";
  EXPECT_TRUE(log.should_forward(1, key_of(1), k100ms, t0 + 100ms));
  EXPECT_FALSE(log.should_forward(1, key_of(1), k100ms, t0 + 150ms));
  // A stored instant later than now counts as no time elapsed.
  EXPECT_FALSE(log.should_forward(1, key_of(1), k100ms, t0 + 50ms));
  // A whole second always forwards, whatever the window.
  EXPECT_TRUE(log.should_forward(1, key_of(1), UINT32_MAX, t0 + 1100ms));
}

TEST(InterestForwardLog, AZeroWindowAlwaysForwards) {
  InterestForwardLog log;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.should_forward(1, key_of(1), 0, MonoTime{}));
}

TEST(InterestForwardLog, AboveItsBoundOldEntriesAreCleaned) {
  InterestForwardLog log(4);
  const MonoTime t0{};
  for (uint64_t i = 0; i < InterestForwardLog::kCleanAbove; ++i) log.should_forward(1, key_of(i), 0, t0);
  EXPECT_EQ(log.size(), 4096u);
  log.should_forward(2, key_of(0), 0, t0 + 50ms);  // 4097, but nothing is 100 ms old yet
  EXPECT_EQ(log.size(), 4097u);
  log.should_forward(3, key_of(0), 0, t0 + 100ms);  // everything from t0 goes
  EXPECT_EQ(log.size(), 2u);
}

// Above the bound, a call looks at the stores that have aged since the last removal, each once,
// not at every entry: a full log of recent forwards costs each new forward one look.
TEST(InterestForwardLog, AFullLogLooksOnlyAtTheStoresThatAged) {
  for (const uint64_t filled : {InterestForwardLog::kCleanAbove + 1, uint64_t{16'384}}) {
    SCOPED_TRACE(filled);
    InterestForwardLog log;
    const MonoTime t0{};
    for (uint64_t i = 0; i < filled; ++i) EXPECT_TRUE(log.should_forward(1, key_of(i), k100ms, t0 + 1ms));
    const uint64_t before = log.aged_checked();
    for (uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(log.should_forward(2, key_of(i), k100ms, t0 + 50ms));
    EXPECT_EQ(log.aged_checked(), before) << "nothing has aged";
    EXPECT_EQ(log.size(), filled + 1000);
    // 100 ms on, the first stores go, once each; the later ones stay.
    EXPECT_TRUE(log.should_forward(3, key_of(0), k100ms, t0 + 120ms));
    EXPECT_EQ(log.aged_checked() - before, filled);
    EXPECT_EQ(log.size(), 1001u);
    EXPECT_FALSE(log.should_forward(2, key_of(0), k100ms, t0 + 120ms)) << "forwarded 70 ms ago";
    EXPECT_EQ(log.aged_checked() - before, filled);
  }
}

// A key forwarded again and again below the bound keeps one entry, and the queue of its stores
// does not grow with the forwards: it never holds more than twice the bound.
TEST(InterestForwardLog, RepeatedForwardsBelowTheBoundStayBounded) {
  InterestForwardLog log;
  MonoTime t{};
  size_t most_queued = 0;
  for (int i = 0; i < 50'000; ++i) {
    t += 100ms;
    EXPECT_TRUE(log.should_forward(1, key_of(1), k100ms, t));
    most_queued = std::max(most_queued, log.queued());
  }
  EXPECT_EQ(log.size(), 1u);
  EXPECT_LE(most_queued, 2 * InterestForwardLog::kCleanAbove);
  EXPECT_LT(log.aged_checked(), 50'000u * 2);
}

TEST(DeliveryReplayGuard, VerdictSequenceOfOneStream) {
  DeliveryReplayGuard guard;
  const Key32 k = key_of(9), d = key_of(1), other = key_of(2);
  struct Step {
    uint64_t epoch, seq;
    Key32 digest;
    V verdict;
  };
  const std::vector<Step> steps = {
      {5, 1, d, V::Fresh},       {5, 1, d, V::Repeat},      {5, 0, d, V::Repeat},
      {4, 9, d, V::StaleEpoch},  {5, 1, other, V::Conflict}, {5, 2, d, V::BurnedEpoch},
      {6, 0, d, V::Fresh},       {5, 3, d, V::BurnedEpoch}, {6, 1, d, V::Fresh},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(guard.check(7, k, s.epoch, s.seq, s.digest), s.verdict) << "step " << i;
  }
  const auto* e = guard.find(7, k);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->burned);
  EXPECT_EQ(e->burned_epoch, 5u);
  EXPECT_EQ(e->epoch, 6u);
  EXPECT_EQ(e->seq, 1u);
  // Other producers and streams are untouched.
  EXPECT_EQ(guard.check(8, k, 5, 1, d), V::Fresh);
  EXPECT_EQ(guard.check(7, key_of(10), 5, 1, d), V::Fresh);
}

TEST(DeliveryReplayGuard, TrimmingKeepsBurnedStreamsAndTheNewest) {
  DeliveryReplayGuard guard;
  const Key32 d = key_of(1), other = key_of(2);
  for (uint64_t i = 0; i < 10; ++i) {  // the oldest entries, all burned
    guard.check(i, key_of(0), 1, 1, d);
    ASSERT_EQ(guard.check(i, key_of(0), 1, 1, other), V::Conflict);
  }
  for (uint64_t i = 10; i < 8192; ++i) guard.check(i, key_of(0), 1, 1, d);
  ASSERT_EQ(guard.size(), 8192u);

  guard.check(8192, key_of(0), 1, 1, d);  // 8193 entries: trimmed in the same call

  EXPECT_EQ(guard.size(), DeliveryReplayGuard::kTrimTo);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_NE(guard.find(i, key_of(0)), nullptr) << i;
  EXPECT_EQ(guard.find(10, key_of(0)), nullptr) << "the oldest unburned go first";
  EXPECT_NE(guard.find(8192, key_of(0)), nullptr);
  EXPECT_NE(guard.find(8192 - 6133, key_of(0)), nullptr) << "the newest 6134 unburned stay";
  EXPECT_EQ(guard.find(8192 - 6134, key_of(0)), nullptr);
}

}  // namespace
}  // namespace qel::sensing
