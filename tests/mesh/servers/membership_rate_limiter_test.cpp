// The membership rate limiter: strikes counted per window, blocks for the penalty, the switch-off
// and zero limits, a block moved by later strikes, and the bound on tracked peers with what a
// newcomer's strike walks at that bound.
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

constexpr uint64_t kPeer = 0xABCD;
const MonoTime kT0 = MonoTime(1000s);

struct Limiter {
  MembershipRateLimiter limiter;
  MembershipLimits limits;  // the defaults: 16 per 60 s, blocked 30 s

  void strike(MonoTime at, uint64_t peer = kPeer) { record_membership_strike(peer, limiter, limits, at); }
  bool blocked(MonoTime at, uint64_t peer = kPeer) { return membership_peer_blocked(peer, limiter, limits.limit, at); }
};

TEST(MembershipRateLimiter, SixteenStrikesInAWindowBlockForThirtySeconds) {
  Limiter l;
  for (int i = 0; i < 15; ++i) l.strike(kT0 + i * 1s);
  EXPECT_FALSE(l.blocked(kT0 + 15s));
  l.strike(kT0 + 15s);  // the 16th, 15 s into the window
  EXPECT_TRUE(l.blocked(kT0 + 15s));
  EXPECT_TRUE(l.blocked(kT0 + 15s + 29s));
  EXPECT_EQ(l.limiter.entry(kPeer)->count, 16);

  EXPECT_FALSE(l.blocked(kT0 + 15s + 30s));  // the block ran out: the entry is reset
  EXPECT_EQ(l.limiter.entry(kPeer), MembershipRateLimiter::Entry{});
  l.strike(kT0 + 46s);
  EXPECT_EQ(l.limiter.entry(kPeer)->count, 1);
  EXPECT_FALSE(l.blocked(kT0 + 46s));
}

TEST(MembershipRateLimiter, StrikesMoreThanAWindowApartNeverBlock) {
  Limiter l;
  for (int i = 0; i < 100; ++i) {
    l.strike(kT0 + i * 61s);
    EXPECT_FALSE(l.blocked(kT0 + i * 61s));
    EXPECT_EQ(l.limiter.entry(kPeer)->count, 1);
  }
  // Exactly one window later also restarts the count.
  Limiter m;
  for (int i = 0; i < 15; ++i) m.strike(kT0);
  m.strike(kT0 + 60s);
  EXPECT_EQ(m.limiter.entry(kPeer)->count, 1);
  EXPECT_FALSE(m.blocked(kT0 + 60s));
}

TEST(MembershipRateLimiter, LimitsOffAndZero) {
  Limiter off;
  off.limits.limit = kMembershipLimiterOff;
  for (int i = 0; i < 100; ++i) off.strike(kT0);
  EXPECT_FALSE(off.blocked(kT0));
  EXPECT_EQ(off.limiter.size(), 0u);

  Limiter zero;
  zero.limits.limit = 0;
  EXPECT_FALSE(zero.blocked(kT0));
  zero.strike(kT0);
  EXPECT_TRUE(zero.blocked(kT0));
  EXPECT_TRUE(zero.blocked(kT0 + 29s));
  EXPECT_FALSE(zero.blocked(kT0 + 30s));
}

TEST(MembershipRateLimiter, AStrikeDuringABlockMovesIt) {
  Limiter l;
  for (int i = 0; i < 16; ++i) l.strike(kT0);
  l.strike(kT0 + 20s);  // the 17th
  EXPECT_EQ(l.limiter.entry(kPeer)->blocked_until, kT0 + 50s);
  EXPECT_TRUE(l.blocked(kT0 + 49s));
  EXPECT_FALSE(l.blocked(kT0 + 50s));
}

TEST(MembershipRateLimiter, PeersAreCountedApartAndClearForgetsOne) {
  Limiter l;
  for (int i = 0; i < 16; ++i) l.strike(kT0, 1);
  l.strike(kT0, 2);
  EXPECT_TRUE(l.blocked(kT0, 1));
  EXPECT_FALSE(l.blocked(kT0, 2));
  l.limiter.clear(1);
  EXPECT_FALSE(l.blocked(kT0, 1));
  EXPECT_FALSE(l.limiter.entry(1));
  EXPECT_EQ(l.limiter.size(), 1u);
}

TEST(MembershipRateLimiter, ThePenaltyAsNeverSaturates) {
  Limiter l;
  l.limits.limit = 1;
  l.limits.penalty = wire::Duration::max();
  l.strike(kT0);
  EXPECT_EQ(l.limiter.entry(kPeer)->blocked_until, MonoTime::max());
  EXPECT_TRUE(l.blocked(kT0 + 1000000h));
}

TEST(MembershipRateLimiter, TrackedPeersAreBounded) {
  Limiter l;
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);
  ASSERT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);

  // Every entry is inside its window: a new peer's strike is not counted.
  l.strike(kT0 + 1s, kMaxMembershipLimiterPeers);
  EXPECT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
  EXPECT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers));
  // A tracked peer still counts.
  l.strike(kT0 + 1s, 7);
  EXPECT_EQ(l.limiter.entry(7)->count, 2);

  // Once their windows are over, stale entries make room; a blocked one is kept.
  Limiter m;
  m.limits.limit = 1;
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) m.strike(kT0 + (p == 0 ? 50s : 0s), p);
  m.strike(kT0 + 61s, kMaxMembershipLimiterPeers);
  EXPECT_TRUE(m.limiter.entry(kMaxMembershipLimiterPeers));
  EXPECT_TRUE(m.limiter.entry(0));  // blocked until 80 s
  EXPECT_EQ(m.limiter.size(), 2u);
}

// At the bound, a newcomer's strike walks the table once; while every entry it kept is blocked
// or inside its window, later newcomers cost no walk, and the first one after an entry could go
// walks again and takes its place.
TEST(MembershipRateLimiter, AFullTableOfLiveEntriesIsWalkedOnceUntilOneOfThemCanGo) {
  Limiter l;
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);
  for (uint64_t n = 0; n < 1000; ++n) l.strike(kT0 + 1s + n * 1ms, kMaxMembershipLimiterPeers + n);
  EXPECT_EQ(l.limiter.purges(), 1u) << "one walk for a thousand newcomers";
  EXPECT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
  EXPECT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers + 999));
  l.strike(kT0 + 59s, kMaxMembershipLimiterPeers + 1000);
  EXPECT_EQ(l.limiter.purges(), 1u);

  l.strike(kT0 + 60s, kMaxMembershipLimiterPeers + 1001);  // every window is over
  EXPECT_EQ(l.limiter.purges(), 2u);
  EXPECT_EQ(l.limiter.size(), 1u);
  EXPECT_EQ(l.limiter.entry(kMaxMembershipLimiterPeers + 1001)->count, 1);
}

// What the walk noted is the earliest an entry could go; an entry that can go sooner than that is
// still found: one that entered after the walk, and one whose block ran out inside its window.
TEST(MembershipRateLimiter, AnEntryThatCanGoSoonerThanTheWalkNotedIsStillFound) {
  {
    Limiter l;
    l.limits = MembershipLimits{2, wire::Duration::from_secs(10), wire::Duration::from_secs(100)};
    for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) {
      l.strike(kT0, p);
      l.strike(kT0, p);  // blocked until kT0 + 100 s
    }
    l.strike(kT0 + 1s, kMaxMembershipLimiterPeers);
    ASSERT_EQ(l.limiter.purges(), 1u);
    ASSERT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers));
    l.limiter.clear(0);
    l.strike(kT0 + 2s, kMaxMembershipLimiterPeers + 1);  // enters: its window ends at kT0 + 12 s
    ASSERT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
    l.strike(kT0 + 20s, kMaxMembershipLimiterPeers + 2);
    EXPECT_EQ(l.limiter.purges(), 2u);
    EXPECT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers + 1));
    EXPECT_TRUE(l.limiter.entry(kMaxMembershipLimiterPeers + 2));
  }
  {
    Limiter l;
    l.limits = MembershipLimits{1, wire::Duration::from_secs(60), wire::Duration::from_secs(10)};
    for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);  // blocked 10 s, window 60 s
    l.strike(kT0 + 1s, kMaxMembershipLimiterPeers);
    ASSERT_EQ(l.limiter.purges(), 1u);
    EXPECT_FALSE(l.blocked(kT0 + 11s, 0));  // its block ran out: the entry is reset
    l.strike(kT0 + 12s, kMaxMembershipLimiterPeers + 1);
    EXPECT_EQ(l.limiter.purges(), 2u);
    EXPECT_FALSE(l.limiter.entry(0));
    EXPECT_TRUE(l.limiter.entry(kMaxMembershipLimiterPeers + 1));
  }
}

// A block that runs out while a walk runs lowers the note; what the walk found of that entry
// (blocked, inside its window) does not raise it again, so the next newcomer walks and takes the
// reset entry's place. The hook puts the check between the walk and its note.
TEST(MembershipRateLimiter, ALoweringMadeWhileAWalkRunsIsKept) {
  Limiter l;
  l.limits = MembershipLimits{1, wire::Duration::from_secs(60), wire::Duration::from_secs(10)};
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);  // blocked 10 s, window 60 s
  bool checked = false;
  l.limiter.set_walk_hook_for_testing([&] {
    if (std::exchange(checked, true)) return;
    EXPECT_FALSE(l.blocked(kT0 + 11s, 0)) << "its block ran out: the entry is reset";
  });
  l.strike(kT0 + 1s, kMaxMembershipLimiterPeers);  // walks, and finds nothing before kT0 + 60 s
  ASSERT_TRUE(checked);
  ASSERT_EQ(l.limiter.purges(), 1u);
  ASSERT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers));

  l.strike(kT0 + 12s, kMaxMembershipLimiterPeers + 1);
  EXPECT_EQ(l.limiter.purges(), 2u);
  EXPECT_FALSE(l.limiter.entry(0));
  EXPECT_TRUE(l.limiter.entry(kMaxMembershipLimiterPeers + 1)) << "not refused until the walk's stale instant";
}

}  // namespace
}  // namespace qel::mesh
