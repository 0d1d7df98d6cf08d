// The membership rate limiter: strikes counted per window, blocks for the penalty, the switch-off
// and zero limits, a block moved by later strikes, and the bound on tracked peers with what a
// newcomer's strike walks at that bound.
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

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

// At the bound, a newcomer's strike looks at the front of the order only: while every entry is
// blocked or inside its window, each newcomer costs one look and is not counted; once their
// windows are over, the first newcomer takes them all.
TEST(MembershipRateLimiter, AFullTableOfLiveEntriesCostsANewcomerOneLook) {
  Limiter l;
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);
  ASSERT_EQ(l.limiter.examined(), 0u) << "below the bound nothing is looked at";
  for (uint64_t n = 0; n < 1000; ++n) l.strike(kT0 + 1s + n * 1ms, kMaxMembershipLimiterPeers + n);
  EXPECT_EQ(l.limiter.examined(), 1000u) << "one look a newcomer";
  EXPECT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
  EXPECT_FALSE(l.limiter.entry(kMaxMembershipLimiterPeers + 999));
  l.strike(kT0 + 59s, kMaxMembershipLimiterPeers + 1000);
  EXPECT_EQ(l.limiter.examined(), 1001u);

  l.strike(kT0 + 60s, kMaxMembershipLimiterPeers + 1001);  // every window is over
  EXPECT_EQ(l.limiter.examined(), 1001u + kMaxMembershipLimiterPeers);
  EXPECT_EQ(l.limiter.size(), 1u);
  EXPECT_EQ(l.limiter.positions(), 1u);
  EXPECT_EQ(l.limiter.entry(kMaxMembershipLimiterPeers + 1001)->count, 1);
}

// A full table whose entries can go one at a time (struck 1 ms apart, as a stream of strikes from
// many peers leaves them): each newcomer after the next one can go takes that one and looks at
// the one behind it, never the whole table.
TEST(MembershipRateLimiter, EntriesThatGoOneByOneCostANewcomerWhatItTakes) {
  Limiter l;
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0 + p * 1ms, p);
  const uint64_t before = l.limiter.examined();
  for (uint64_t n = 0; n < 1000; ++n) {
    const uint64_t newcomer = 10 * kMaxMembershipLimiterPeers + n;
    l.strike(kT0 + 60s + n * 1ms + 500us, newcomer);
    ASSERT_TRUE(l.limiter.entry(newcomer)) << n;
    ASSERT_FALSE(l.limiter.entry(n)) << "the entry that could go made room: " << n;
    ASSERT_TRUE(l.limiter.entry(n + 1)) << "the next one is inside its window: " << n;
  }
  EXPECT_EQ(l.limiter.examined() - before, 2000u) << "the entry taken and the one behind it";
  EXPECT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
  EXPECT_EQ(l.limiter.positions(), kMaxMembershipLimiterPeers);
}

// The order follows every change of the instant at which an entry could go, made before or after
// a newcomer that found the table full, once or twice: an entry that can go sooner than the others
// (a block run out and reset, a late-comer with a short window) is taken first, one whose block a
// strike moved out is not taken at its old instant, and a cleared entry leaves its place with no
// position behind. The table starts full of entries struck once at kT0 with a limit of 1: blocked
// 10 s, inside their window 60 s.
TEST(MembershipRateLimiter, TheOrderFollowsEveryChangeOfWhenAnEntryCanGo) {
  constexpr uint64_t kNew = kMaxMembershipLimiterPeers;
  struct Case {
    const char* name;
    std::function<void(Limiter&)> change;  // made on peer 0, at kT0 + 11 s
    bool newcomer_first;                   // a newcomer at kT0 + 1 s is refused before the change
    bool peer0_kept;                       // after a newcomer at kT0 + 12 s
    bool newcomer_in;
  };
  const Case cases[] = {
      {"block run out, reset by a check", [](Limiter& l) { EXPECT_FALSE(l.blocked(kT0 + 11s, 0)); }, false, false, true},
      {"reset, after a refused newcomer", [](Limiter& l) { EXPECT_FALSE(l.blocked(kT0 + 11s, 0)); }, true, false, true},
      {"reset, checked twice",
       [](Limiter& l) {
         EXPECT_FALSE(l.blocked(kT0 + 11s, 0));
         EXPECT_FALSE(l.blocked(kT0 + 11s + 1ms, 0));
       },
       true, false, true},
      {"reset, then struck again: blocked anew in a new window",
       [](Limiter& l) {
         EXPECT_FALSE(l.blocked(kT0 + 11s, 0));
         l.strike(kT0 + 11s, 0);  // a new window: blocked until 21 s, inside it until 71 s
       },
       true, true, false},
      {"cleared", [](Limiter& l) { l.limiter.clear(0); }, true, false, true},
      {"cleared, and a late-comer with a window of 1 s took its place",
       [](Limiter& l) {
         l.limiter.clear(0);
         l.limits.window = wire::Duration::from_secs(1);
         l.strike(kT0 + 11s, kNew + 7);  // blocked until 21 s
         l.limits.window = wire::Duration::from_secs(60);
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter l;
    l.limits = MembershipLimits{1, wire::Duration::from_secs(60), wire::Duration::from_secs(10)};
    for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);
    if (c.newcomer_first) {
      l.strike(kT0 + 1s, kNew);
      ASSERT_FALSE(l.limiter.entry(kNew));
    }
    c.change(l);
    EXPECT_EQ(l.limiter.positions(), l.limiter.size());
    const uint64_t before = l.limiter.examined();
    l.strike(kT0 + 12s, kNew + 1);
    EXPECT_EQ(l.limiter.entry(0).has_value(), c.peer0_kept);
    EXPECT_EQ(l.limiter.entry(kNew + 1).has_value(), c.newcomer_in);
    EXPECT_LE(l.limiter.examined() - before, 2u);
    EXPECT_EQ(l.limiter.positions(), l.limiter.size());
    EXPECT_LE(l.limiter.size(), kMaxMembershipLimiterPeers);
  }
  {
    SCOPED_TRACE("the late-comer goes at its window's end, before every other entry");
    Limiter l;
    l.limits = MembershipLimits{2, wire::Duration::from_secs(10), wire::Duration::from_secs(100)};
    for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) {
      l.strike(kT0, p);
      l.strike(kT0, p);  // blocked until kT0 + 100 s
    }
    l.strike(kT0 + 1s, kNew);
    ASSERT_FALSE(l.limiter.entry(kNew));
    l.limiter.clear(0);
    l.strike(kT0 + 2s, kNew + 1);  // enters: its window ends at kT0 + 12 s
    ASSERT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
    l.strike(kT0 + 20s, kNew + 2);
    EXPECT_FALSE(l.limiter.entry(kNew + 1));
    EXPECT_TRUE(l.limiter.entry(kNew + 2));
  }
}

// Blocks that run out while newcomers arrive on another thread: each check's reset is in the order
// as soon as it is made. Only the resets free places, so once the threads are done, newcomers
// are taken in until one is refused, and by then not one reset entry is left behind.
TEST(MembershipRateLimiter, ResetsMadeWhileNewcomersArriveAreAllFound) {
  constexpr uint64_t kNew = kMaxMembershipLimiterPeers;
  constexpr uint64_t kResets = 1000;
  Limiter l;
  l.limits = MembershipLimits{1, wire::Duration::from_secs(60), wire::Duration::from_secs(10)};
  for (uint64_t p = 0; p < kMaxMembershipLimiterPeers; ++p) l.strike(kT0, p);  // blocked 10 s, window 60 s
  std::thread checks([&] {
    for (uint64_t p = 0; p < kResets; ++p) EXPECT_FALSE(l.blocked(kT0 + 11s, p));
  });
  uint64_t next = kNew;
  std::thread newcomers([&] {
    for (; next < kNew + kResets; ++next) l.strike(kT0 + 12s, next);
  });
  checks.join();
  newcomers.join();
  for (uint64_t more = 0; more <= kResets; ++more, ++next) {
    l.strike(kT0 + 12s, next);
    if (!l.limiter.entry(next)) break;
  }
  EXPECT_FALSE(l.limiter.entry(next)) << "the resets free " << kResets << " places at most";
  for (uint64_t p = 0; p < kResets; ++p) ASSERT_FALSE(l.limiter.entry(p)) << p;
  EXPECT_EQ(l.limiter.size(), kMaxMembershipLimiterPeers);
  EXPECT_EQ(l.limiter.positions(), kMaxMembershipLimiterPeers);
}

}  // namespace
}  // namespace qel::mesh
