// The reject cache on its own: what a refusal looks at when its entries age out one at a time, an
// entry made again under its key (while it lives, or after a lookup took it) against the position
// it left behind, and the bound on positions.
#include "src/adapter/qel/mesh/servers/membership_reject_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using wire::MembershipRejectReason;

const MonoTime kT0 = MonoTime(1000s);
const wire::Duration kLifetime = wire::Duration::from_secs(10);
constexpr auto kUnknown = MembershipRejectReason::UnknownChannel;
constexpr auto kUnauthorized = MembershipRejectReason::Unauthorized;

// A stream of refusals, 500 a second, each of a peer of its own, runs against a full cache whose
// entries age out one by one: every refusal looks at what it takes and one live entry more, and
// the cache keeps the newest refusals it had room for.
TEST(MembershipRejectCache, ASteadyStreamOfRefusalsLooksOnlyAtTheEntriesThatAgedOut) {
  MembershipRejectCache cache;
  const uint64_t refusals = 3 * kMembershipRejectCacheCapacity;
  uint64_t remembered = 0;
  uint64_t last_kept = 0;
  for (uint64_t i = 0; i < refusals; ++i) {
    if (cache.remember(0x1'0000 + i, i, kUnknown, kT0 + i * 2ms, kLifetime)) {
      ++remembered;
      last_kept = i;
    }
    ASSERT_LE(cache.size(), kMembershipRejectCacheCapacity);
  }
  const MonoTime end = kT0 + (refusals - 1) * 2ms;
  EXPECT_EQ(cache.size(), kMembershipRejectCacheCapacity) << "a steady stream keeps the cache full";
  EXPECT_LE(cache.examined(), refusals + remembered) << "no refusal walks the entries that still live";
  EXPECT_EQ(cache.positions(), cache.size());

  EXPECT_EQ(cache.lookup(0x1'0000 + last_kept, last_kept, end, kLifetime), kUnknown);
  EXPECT_FALSE(cache.lookup(0x1'0000, 0, end, kLifetime)) << "the first refusal aged out long ago";
}

// A key remembered again leaves a position that names its entry no more. Reaching that position
// drops it without taking the newer entry, which then lives its own lifetime; the entry is counted
// once. An entry stamped ahead of the others (as a receive task that read the clock later may
// leave) keeps the front live, so the old position waits behind it.
TEST(MembershipRejectCache, AnEntryMadeAgainOutlivesThePositionItLeftBehind) {
  struct Case {
    const char* name;
    bool lookup_takes_it_first;  // the first entry aged out and a lookup removed it
    MonoTime again;              // when the key is remembered again
  };
  const Case cases[] = {
      {"made again while it lives", false, kT0 + 6s},
      {"made again after a lookup took it", true, kT0 + 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MembershipRejectCache cache;
    ASSERT_TRUE(cache.remember(9, 9, kUnknown, kT0 + 5s, kLifetime));  // the front, live until kT0 + 15 s
    ASSERT_TRUE(cache.remember(1, 7, kUnknown, kT0, kLifetime));
    if (c.lookup_takes_it_first) {
      EXPECT_FALSE(cache.lookup(1, 7, c.again, kLifetime));
      EXPECT_EQ(cache.size(), 1u);
    }
    ASSERT_TRUE(cache.remember(1, 7, kUnauthorized, c.again, kLifetime));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.positions(), 3u) << "the old position waits behind the front";

    // The front ages out: the next refusal takes it and drops the old position behind it.
    ASSERT_TRUE(cache.remember(2, 1, kUnknown, kT0 + 15s, kLifetime));
    EXPECT_EQ(cache.lookup(1, 7, kT0 + 15s, kLifetime), kUnauthorized) << "the newer entry stays";
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.positions(), 2u);

    // The newer entry ages out by its own stamp, and its position goes with it.
    ASSERT_TRUE(cache.remember(3, 1, kUnknown, c.again + 10s, kLifetime));
    EXPECT_FALSE(cache.lookup(1, 7, c.again + 10s, kLifetime));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.positions(), 2u);
  }
}

// Positions left behind a live entry wait for it, but no longer than the order can hold them: past
// twice the capacity they are dropped at once.
TEST(MembershipRejectCache, PositionsLeftBehindALiveEntryAreBounded) {
  MembershipRejectCache cache;
  ASSERT_TRUE(cache.remember(1, 1, kUnknown, kT0, kLifetime));  // lives at the front
  // 64 keys of 64 peers, each made again and again.
  for (uint64_t n = 0; n < 5 * kMembershipRejectCacheCapacity; ++n) {
    ASSERT_TRUE(cache.remember(2 + n % 64, 1, kUnknown, kT0 + 1ms, kLifetime)) << n;
    ASSERT_LE(cache.positions(), 2 * kMembershipRejectCacheCapacity);
  }
  EXPECT_EQ(cache.size(), 65u);
  EXPECT_LE(cache.examined(), 3 * 5 * kMembershipRejectCacheCapacity) << "dropping them is paid for by the refusals";
  EXPECT_EQ(cache.lookup(1, 1, kT0 + 1ms, kLifetime), kUnknown);
  EXPECT_EQ(cache.lookup(2, 1, kT0 + 1ms, kLifetime), kUnknown);
}

// One peer's refusals fill its share; the cache is still open to the others, and the peer gets
// room again as its own refusals age out.
TEST(MembershipRejectCache, OnePeersRefusalsHoldItsShareOnly) {
  MembershipRejectCache cache;
  for (uint64_t id = 0; id < kMembershipRejectCacheCapacity; ++id) {
    EXPECT_EQ(cache.remember(1, id, kUnknown, kT0, kLifetime), id < kMembershipRejectCachePeerShare) << id;
  }
  EXPECT_EQ(cache.size(), kMembershipRejectCachePeerShare);
  for (uint64_t peer = 2; peer < 2 + 15; ++peer) {
    for (uint64_t id = 0; id < kMembershipRejectCachePeerShare; ++id) {
      ASSERT_TRUE(cache.remember(peer, id, kUnknown, kT0 + 1s, kLifetime));
    }
  }
  EXPECT_EQ(cache.size(), kMembershipRejectCacheCapacity);
  EXPECT_FALSE(cache.remember(99, 1, kUnknown, kT0 + 2s, kLifetime)) << "full of live entries";

  EXPECT_TRUE(cache.remember(1, 5000, kUnknown, kT0 + 10s, kLifetime)) << "its own refusals aged out";
  EXPECT_TRUE(cache.remember(99, 1, kUnknown, kT0 + 10s, kLifetime));
  EXPECT_EQ(cache.size(), kMembershipRejectCacheCapacity - kMembershipRejectCachePeerShare + 2);
}

}  // namespace
}  // namespace qel::mesh
