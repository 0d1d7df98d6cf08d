#include "src/adapter/qel/redex/peer_backoff.hpp"
#include "src/adapter/qel/redex/pending_requests.hpp"
#include "src/adapter/qel/redex/token_bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime(1000s);

TEST(TokenBucket, BackgroundKeepsTheReserve) {
  // Capacity 1000, background fraction 0.25: the reserve is 750. Each case from a full bucket.
  struct Case {
    const char* what;
    uint64_t n;
    Nanos since_last_background;
    bool granted;
    double tokens_after;
  };
  const Case cases[] = {
      {"100 from the tokens", 100, 0s, true, 900},
      {"300 would dig into the reserve and is too big to starve", 300, 120s, false, 1000},
      {"60 outside the reserve, 60 s since the last grant", 60, 60s, false, 1000},
      {"60 outside the reserve, just over 60 s", 60, 60s + 1ns, true, 940},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TokenBucket b = TokenBucket::with_capacity(1000, kT0);
    b.rate = 0;  // no refill: the cases look at the grant rules alone
    if (c.n == 60) b.tokens = 800;  // 800 − 60 < 750
    const double before = b.tokens;
    const MonoTime now = kT0 + c.since_last_background;
    EXPECT_EQ(b.try_acquire(c.n, 1, now, 0.25f), c.granted);
    EXPECT_DOUBLE_EQ(b.tokens, c.n == 60 ? before - (c.granted ? 60 : 0) : c.tokens_after);
    if (c.granted) {
      EXPECT_EQ(b.last_background_grant, now);
    }
  }
}

TEST(TokenBucket, NormalPriorityAndRefunds) {
  TokenBucket b = TokenBucket::with_capacity(1000, kT0);
  EXPECT_TRUE(b.try_acquire(0, 0, kT0, 0.25f));
  EXPECT_TRUE(b.try_acquire(600, 0, kT0, 0.25f));
  EXPECT_FALSE(b.try_acquire(600, 0, kT0, 0.25f));
  // Refill at 1000 B/s: half a second later there are 900.
  EXPECT_TRUE(b.try_acquire(900, 0, kT0 + 500ms, 0.25f));
  EXPECT_DOUBLE_EQ(b.tokens, 0);

  // Larger than the capacity: only from a full bucket, which it empties.
  EXPECT_FALSE(b.try_acquire(1500, 0, kT0 + 900ms, 0.25f));
  EXPECT_TRUE(b.try_acquire(1500, 0, kT0 + 2s, 0.25f));
  EXPECT_DOUBLE_EQ(b.tokens, 0);

  // Priority: up to half the capacity, into debt; tokens floor at 0.
  EXPECT_FALSE(b.try_acquire(501, 2, kT0 + 2s, 0.25f));
  EXPECT_TRUE(b.try_acquire(400, 2, kT0 + 2s, 0.25f));
  EXPECT_DOUBLE_EQ(b.tokens, 0);
  EXPECT_DOUBLE_EQ(b.debt, 400);

  // A refund pays the debt first, then tokens (floored, capped).
  b.refund(300);
  EXPECT_DOUBLE_EQ(b.debt, 100);
  EXPECT_DOUBLE_EQ(b.tokens, 0);
  b.refund(150);
  EXPECT_DOUBLE_EQ(b.debt, 0);
  EXPECT_DOUBLE_EQ(b.tokens, 50);
  b.refund(5000);
  EXPECT_DOUBLE_EQ(b.tokens, 1000);
}

TEST(TokenBucket, CreationFromTheFraction) {
  EXPECT_DOUBLE_EQ(TokenBucket::create(0.5f, kT0).capacity, 62'500'000);
  EXPECT_DOUBLE_EQ(TokenBucket::create(4.0f, kT0).capacity, 125'000'000);
  EXPECT_DOUBLE_EQ(TokenBucket::create(NAN, kT0).capacity, std::ldexp(1.0, -23) * 125'000'000);
  EXPECT_DOUBLE_EQ(TokenBucket::create(-1.0f, kT0).rate, std::ldexp(1.0, -23) * 125'000'000);
}

TEST(PeerBackoff, ScheduleAndPrune) {
  PeerBackoff b;
  const std::vector<Nanos> expected = {0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    b.record_failure(9, kT0);
    const auto e = b.get(9);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->failures, i + 1);
    if (expected[i] == 0s) {
      EXPECT_FALSE(e->deadline.has_value());
    } else {
      EXPECT_EQ(*e->deadline, kT0 + expected[i]);
    }
  }
  EXPECT_TRUE(b.blocked(9, kT0 + 29s));
  EXPECT_FALSE(b.blocked(9, kT0 + 30s));

  const MonoTime deadline = kT0 + 30s;
  b.prune(deadline + 59900ms);
  EXPECT_TRUE(b.get(9).has_value());
  b.prune(deadline + 60s);
  EXPECT_FALSE(b.get(9).has_value());

  // No deadline: never pruned; clear removes.
  b.record_failure(4, kT0);
  b.prune(kT0 + 1000s);
  EXPECT_TRUE(b.get(4).has_value());
  b.clear(4);
  EXPECT_FALSE(b.get(4).has_value());
}

TEST(PendingRequests, WindowDuplicatesAndEviction) {
  PendingRequests p(3);
  p.insert(1, 10, kT0);
  EXPECT_TRUE(p.take_fresh(1, 10, kT0 + 29999ms));
  EXPECT_FALSE(p.take_fresh(1, 10, kT0 + 1s));  // taken: a duplicate finds nothing

  p.insert(1, 11, kT0);
  EXPECT_FALSE(p.take_fresh(1, 11, kT0 + 30s));  // too late, and gone
  EXPECT_FALSE(p.contains(1, 11));

  p.insert(1, 12, kT0 + 5s);
  EXPECT_TRUE(p.take_fresh(1, 12, kT0));  // sent "after" now counts as no time

  p.insert(1, 1, kT0);
  p.insert(2, 2, kT0);
  p.insert(3, 3, kT0);
  p.insert(1, 1, kT0);  // refreshed: 2 is now the least recently used
  p.insert(4, 4, kT0);
  EXPECT_FALSE(p.contains(2, 2));
  EXPECT_TRUE(p.contains(1, 1));
  p.forget_peer(1);
  EXPECT_EQ(p.size(), 2u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
