// The organisation capability store: apply's outcomes, the row and group limits, eviction that
// never destroys rows when it cannot make room, the pending-change sets and their generations,
// and expiry.
#include "src/adapter/qel/behavior/org_capability_store.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

// A fixed "now" passed to every apply; rows expire relative to it.
constexpr uint64_t kNow = 1'700'000'000;

// Writes n big-endian into the last eight bytes and a tag into byte 0, so a byte-by-byte
// comparison orders values as n does and ids of different roles never match: b32(1, 0x0A) has 0x0A
// first, 0x01 last and zeros between.
Bytes32 b32(uint64_t n, uint8_t tag = 0) {
  Bytes32 out{};
  out[0] = tag;
  for (int i = 0; i < 8; ++i) out[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

// The 0xD1 tag keeps a digest from equalling a key part built from the same number.
CapabilityDigest digest(uint64_t n) { return b32(n, 0xD1); }

// Announcer `n` in audience group `group` of the kind.
OrgRowKey owner_key(uint64_t n, uint64_t group = 0) { return org_row_key(kOwnerRowKind, b32(1, 0x0A), b32(group), b32(n)); }
// The grant id, tagged 0x06, takes the organisation's place in the key; a protected set names it
// as b32(grant, 0x06).
OrgRowKey granted_key(uint64_t n, uint64_t grant = 7, uint64_t group = 0) {
  return org_row_key(kGrantedRowKind, b32(grant, 0x06), b32(group), b32(n));
}

OrgCapabilityRow row(uint64_t issue, uint64_t expiry, std::vector<CapabilityDigest> digests = {},
                     bool payload = true) {
  // With payload=false the payload is left unset, and such rows are the first that eviction takes.
  OrgCapabilityRow r;
  r.issue = issue;
  r.expiry = expiry;
  r.digests = std::move(digests);
  if (payload) r.payload = std::vector<uint8_t>{1, 2, 3};
  return r;
}

const std::set<Bytes32> kNoProtected;

// Holds the store's mutex for the fixture's whole life, so every *_locked call is made with it
// held; s must stay declared before lock, which reads s.mutex() when it is built.
struct Store {
  OrgCapabilityStore s;
  std::unique_lock<std::mutex> lock{s.mutex()};

  OrgCapabilityOutcome apply(const OrgRowKey& k, OrgCapabilityRow r, std::size_t limit = kOwnerRowLimit,
                             const std::set<Bytes32>& protect = kNoProtected, std::vector<OrgRowKey>* evicted = nullptr) {
    // now is pinned to kNow; only the outcome is returned, and the evicted keys are copied out
    // only when a vector is given.
    auto result = s.apply_locked(k, std::move(r), limit, kNow, protect);
    if (evicted) *evicted = result.evicted;
    return result.outcome;
  }
  // `count` owner rows, 1000 to an audience group, none expired.
  void fill_owner(std::size_t count, uint64_t first = 1) {
    for (std::size_t i = 0; i < count; ++i) {
      // Announcer n goes to group 100 + n / 1000, so n = 1..999 land in group 100 and 1000..1999
      // in group 101, keeping each group below kAudienceGroupLimit; an expiry an hour on means
      // none is expired at kNow.
      const uint64_t n = first + i;
      ASSERT_EQ(apply(owner_key(n, 100 + n / 1000), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted);
    }
  }
};

TEST(OrgCapabilityStore, InsertedRefreshedStale) {
  Store st;
  EXPECT_EQ(st.apply(owner_key(1), row(5, kNow + 100, {digest(1)})), OrgCapabilityOutcome::Inserted);
  // A stored row is replaced only by a strictly higher issue: the same issue 5 with a later expiry
  // is Stale, so the digests stay digest(1).
  EXPECT_EQ(st.apply(owner_key(1), row(5, kNow + 900, {digest(2)})), OrgCapabilityOutcome::Stale);
  EXPECT_EQ(st.apply(owner_key(1), row(4, kNow + 900, {digest(2)})), OrgCapabilityOutcome::Stale);
  EXPECT_EQ(st.s.row_locked(owner_key(1))->digests, std::vector<CapabilityDigest>{digest(1)});
  // Issue 6 wins even though its expiry, kNow + 50, is earlier than the stored kNow + 100.
  EXPECT_EQ(st.apply(owner_key(1), row(6, kNow + 50, {digest(2)})), OrgCapabilityOutcome::Refreshed);
  const OrgCapabilityRow* r = st.s.row_locked(owner_key(1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->issue, 6u);
  EXPECT_EQ(r->expiry, kNow + 50);
  EXPECT_EQ(r->horizon, kNow + 100) << "the latest expiry the row has had";
  // The expiry index follows the current expiry, kNow + 50, not the horizon.
  EXPECT_EQ(st.s.earliest_expiry_locked(), kNow + 50);
  // Changed digests: the first row's, then the refreshed row's and the one it replaced.
  EXPECT_EQ(st.s.pending_all_locked().digests, (std::set<CapabilityDigest>{digest(1), digest(2)}));
  EXPECT_EQ(st.s.pending_owner_locked().digests, (std::set<CapabilityDigest>{digest(1), digest(2)}));
  // One insert and one refresh bring each counter to 2, since an owner row counts in both.
  EXPECT_EQ(st.s.generation_a_locked(), 2u);
  EXPECT_EQ(st.s.generation_b_locked(), 2u);
  // Rows are also indexed by announcer, the last key part, here b32(1).
  EXPECT_EQ(st.s.rows_of_announcer_locked(b32(1)), std::vector<OrgRowKey>{owner_key(1)});

  // A granted row changes only the first set.
  EXPECT_EQ(st.apply(granted_key(2), row(1, kNow + 10, {digest(3)}), kGrantedRowLimit), OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(st.s.generation_a_locked(), 3u);
  EXPECT_EQ(st.s.generation_b_locked(), 2u);
  EXPECT_FALSE(st.s.pending_owner_locked().digests.contains(digest(3)));
}

TEST(OrgCapabilityStore, SixtyFiveDigestsAreTooManyAndChangeNothing) {
  Store st;
  std::vector<CapabilityDigest> many;
  for (uint64_t i = 0; i < 65; ++i) many.push_back(digest(i));
  // A row holds at most 64 digests: 65 are refused with nothing stored and no generation moved,
  // and 64 are inserted.
  EXPECT_EQ(st.apply(owner_key(1), row(1, kNow + 10, many)), OrgCapabilityOutcome::TooManyTags);
  EXPECT_EQ(st.s.size_locked(), 0u);
  EXPECT_EQ(st.s.generation_a_locked(), 0u);
  many.pop_back();
  EXPECT_EQ(st.apply(owner_key(1), row(1, kNow + 10, many)), OrgCapabilityOutcome::Inserted);
}

TEST(OrgCapabilityStore, AFullStoreRefusesNewRowsButRefreshesKnownOnes) {
  Store st;
  // Every row is an unexpired owner row, so nothing can be evicted once the store is full.
  st.fill_owner(kOwnerRowLimit);
  EXPECT_EQ(st.apply(owner_key(9'000'001), row(1, kNow + 10)), OrgCapabilityOutcome::NoRoom);
  EXPECT_EQ(st.s.size_locked(), kOwnerRowLimit);
  // owner_key(5, 100) is one of the filled rows (5 / 1000 = 0, so group 100), so it refreshes in
  // place though the store is full.
  EXPECT_EQ(st.apply(owner_key(5, 100), row(2, kNow + 10)), OrgCapabilityOutcome::Refreshed);

  Store granted;
  // Limits bound the store's total size, not the rows of one kind: kGrantedRowLimit - 1 owner rows
  // plus one granted row make kGrantedRowLimit.
  granted.fill_owner(kGrantedRowLimit - 1);
  EXPECT_EQ(granted.apply(granted_key(1), row(1, kNow + 10), kGrantedRowLimit), OrgCapabilityOutcome::Inserted);
  // Grant 7, the only granted row's grant, is protected and owner rows are not taken, so the
  // granted row finds no room.
  EXPECT_EQ(granted.apply(granted_key(2, 9), row(1, kNow + 10), kGrantedRowLimit, {b32(7, 0x06)}),
            OrgCapabilityOutcome::NoRoom)
      << "7,168 rows and nothing evictable";
  EXPECT_EQ(granted.apply(owner_key(9'000'001), row(1, kNow + 10)), OrgCapabilityOutcome::Inserted)
      << "an owner row still has room";
}

TEST(OrgCapabilityStore, EvictionTakesUnprotectedGrantedRowsInKeyOrderPayloadlessFirst) {
  Store st;
  // This leaves three slots for three granted rows, after which the store is full.
  st.fill_owner(kOwnerRowLimit - 3);
  ASSERT_EQ(st.apply(granted_key(1, 7), row(1, kNow + 99)), OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(st.apply(granted_key(2, 7), row(1, kNow + 99, {}, false)), OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(st.apply(granted_key(3, 8), row(1, kNow + 99, {}, false)), OrgCapabilityOutcome::Inserted);
  // Grant 8's row is protected and so never taken, although it has no payload.
  const std::set<Bytes32> protect = {b32(8, 0x06)};
  std::vector<OrgRowKey> evicted;
  EXPECT_EQ(st.apply(owner_key(9'000'001), row(1, kNow + 10), kOwnerRowLimit, protect, &evicted),
            OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(evicted, std::vector<OrgRowKey>{granted_key(2, 7)}) << "payloadless first; grant 8 is protected";
  EXPECT_EQ(st.apply(owner_key(9'000'002), row(1, kNow + 10), kOwnerRowLimit, protect, &evicted),
            OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(evicted, std::vector<OrgRowKey>{granted_key(1, 7)});
  // Only the protected row is left to evict, so the insert is NoRoom and evicted comes back empty
  // instead of holding the last call's key.
  EXPECT_EQ(st.apply(owner_key(9'000'003), row(1, kNow + 10), kOwnerRowLimit, protect, &evicted),
            OrgCapabilityOutcome::NoRoom);
  EXPECT_TRUE(evicted.empty());
  EXPECT_NE(st.s.row_locked(granted_key(3, 8)), nullptr) << "a protected row is never evicted";
}

TEST(OrgCapabilityStore, NoRowIsEvictedWhenEvictionCannotAdmitTheRow) {
  // Full, with one evictable row outside the new row's group, and that group at its limit: the
  // insert would be refused after evicting, so nothing is evicted, however often it is tried.
  Store st;
  for (uint64_t n = 1; n <= kAudienceGroupLimit; ++n) {
    ASSERT_EQ(st.apply(owner_key(n, 1), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted);
  }
  // These owner rows start at 10,000, so they land in groups 110 and up, away from group 1; the
  // granted row then fills the last slot.
  st.fill_owner(kOwnerRowLimit - kAudienceGroupLimit - 1, 10'000);
  ASSERT_EQ(st.apply(granted_key(1), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(st.s.size_locked(), kOwnerRowLimit);
  const uint64_t generation = st.s.generation_a_locked();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<OrgRowKey> evicted;
    // Evicting the granted row would free a slot, but announcer 5,000 of group 1 would still meet
    // a full group, so nothing is taken.
    EXPECT_EQ(st.apply(owner_key(5'000, 1), row(1, kNow + 10), kOwnerRowLimit, kNoProtected, &evicted),
              OrgCapabilityOutcome::NoRoom);
    EXPECT_TRUE(evicted.empty());
  }
  EXPECT_NE(st.s.row_locked(granted_key(1)), nullptr);
  EXPECT_EQ(st.s.generation_a_locked(), generation);

  // Too few evictable rows to get below the limit: nothing goes either.
  Store few;
  // kGrantedRowLimit + 11 rows and only one can be evicted: removing it still leaves the store
  // over the granted limit, so it is kept.
  few.fill_owner(kGrantedRowLimit + 10);
  ASSERT_EQ(few.apply(granted_key(1), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted);
  std::vector<OrgRowKey> evicted;
  EXPECT_EQ(few.apply(granted_key(2), row(1, kNow + 10), kGrantedRowLimit, kNoProtected, &evicted),
            OrgCapabilityOutcome::NoRoom);
  EXPECT_TRUE(evicted.empty());
  EXPECT_NE(few.s.row_locked(granted_key(1)), nullptr);
}

// Choosing what to evict looks at the rows it takes and steps over a protected grant's rows at
// once: the owner rows before them in key order, and the protected rows, are never looked at.
TEST(OrgCapabilityStore, ChoosingEvictionsLooksOnlyAtTheRowsItTakes) {
  Store st;
  // Grants 1 and 2 are protected; 1 + (n - 1) / kAudienceGroupLimit puts n = 1..1024 under grant 1
  // and 1025..2048 under grant 2, and each grant's rows stay within their own group.
  const std::set<Bytes32> protect = {b32(1, 0x06), b32(2, 0x06)};
  for (uint64_t n = 1; n <= 2 * kAudienceGroupLimit; ++n) {
    ASSERT_EQ(st.apply(granted_key(n, 1 + (n - 1) / kAudienceGroupLimit), row(1, kNow + 3600, {}, false),
                       kOwnerRowLimit, protect),
              OrgCapabilityOutcome::Inserted);
  }
  for (uint64_t n = 1; n <= 3; ++n) {
    // Grant 3 is unprotected; only its row 2 has no payload.
    ASSERT_EQ(st.apply(granted_key(n, 3), row(1, kNow + 3600, {}, n != 2), kOwnerRowLimit, protect),
              OrgCapabilityOutcome::Inserted);
  }
  // Owner rows fill whatever space is left, making the store full.
  st.fill_owner(kOwnerRowLimit - st.s.size_locked());
  ASSERT_EQ(st.s.size_locked(), kOwnerRowLimit);

  std::vector<OrgRowKey> evicted;
  EXPECT_EQ(st.apply(owner_key(9'000'001), row(1, kNow + 10), kOwnerRowLimit, protect, &evicted),
            OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(evicted, std::vector<OrgRowKey>{granted_key(2, 3)}) << "the payloadless one first";
  EXPECT_EQ(st.s.eviction_visits_locked(), 3u) << "one step over each protected grant, then the row taken";
  EXPECT_EQ(st.apply(owner_key(9'000'002), row(1, kNow + 10), kOwnerRowLimit, protect, &evicted),
            OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(evicted, std::vector<OrgRowKey>{granted_key(1, 3)});
  // The visit count adds up across calls: 3 from the first insert plus 3 from this one.
  EXPECT_EQ(st.s.eviction_visits_locked(), 3u + 3u);
}

// A full store whose rows may not go: a new row of a full group is refused before any row is
// looked at, and one of another group after a step over each protected grant only.
TEST(OrgCapabilityStore, AFullStoreOfRowsThatMayNotGoLooksAtNone) {
  Store st;
  std::set<Bytes32> protect;
  // Seven protected grants of 1,024 rows plus 1,024 owner rows in group 0 fill the store, so
  // kOwnerRowLimit is 8 × 1,024 = 8,192.
  for (uint64_t grant = 1; grant <= 7; ++grant) {
    protect.insert(b32(grant, 0x06));
    for (uint64_t n = 1; n <= kAudienceGroupLimit; ++n) {
      ASSERT_EQ(st.apply(granted_key(n, grant), row(1, kNow + 3600), kOwnerRowLimit, protect),
                OrgCapabilityOutcome::Inserted);
    }
  }
  for (uint64_t n = 1; n <= kAudienceGroupLimit; ++n) {
    ASSERT_EQ(st.apply(owner_key(n, 0), row(1, kNow + 3600), kOwnerRowLimit, protect), OrgCapabilityOutcome::Inserted);
  }
  ASSERT_EQ(st.s.size_locked(), kOwnerRowLimit);
  // Group 0 is full, so each of these 100 is refused by the group check before eviction starts,
  // and the visit count stays 0.
  for (uint64_t n = 0; n < 100; ++n) {
    EXPECT_EQ(st.apply(owner_key(9'000'000 + n, 0), row(1, kNow + 10), kOwnerRowLimit, protect),
              OrgCapabilityOutcome::NoRoom);
  }
  EXPECT_EQ(st.s.eviction_visits_locked(), 0u);
  // Group 1 has room, so eviction runs and steps once over each of the seven protected grants; the
  // granted insert below does the same, for 14.
  EXPECT_EQ(st.apply(owner_key(9'000'000, 1), row(1, kNow + 10), kOwnerRowLimit, protect),
            OrgCapabilityOutcome::NoRoom);
  EXPECT_EQ(st.apply(granted_key(9'000'000, 9), row(1, kNow + 10), kGrantedRowLimit, protect),
            OrgCapabilityOutcome::NoRoom);
  EXPECT_EQ(st.s.eviction_visits_locked(), 2u * 7u);
  EXPECT_EQ(st.s.size_locked(), kOwnerRowLimit);
}

TEST(OrgCapabilityStore, TheGroupLimitAdmitsTheRow1024thAndThenOnlyAfterExpiredRowsGo) {
  Store st;
  for (uint64_t n = 1; n < kAudienceGroupLimit; ++n) {
    // Announcer 1 expires at kNow itself, which counts as expired now; the other rows of group 3
    // expire in an hour.
    ASSERT_EQ(st.apply(owner_key(n, 3), row(1, n == 1 ? kNow : kNow + 3600)), OrgCapabilityOutcome::Inserted);
  }
  // Below the limit the expired row is left in place, so the group holds 1,024 afterwards.
  EXPECT_EQ(st.apply(owner_key(5'000, 3), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted) << "1,023 admit one";
  EXPECT_EQ(st.s.group_count_locked(org_row_group(owner_key(1, 3))), kAudienceGroupLimit);
  // At 1,024 the expired row (expiry = now) is purged and the new row admitted.
  std::vector<OrgRowKey> evicted;
  // With the group at its limit, the expired row is purged and reported in evicted, making room.
  EXPECT_EQ(st.apply(owner_key(5'001, 3), row(1, kNow + 3600), kOwnerRowLimit, kNoProtected, &evicted),
            OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(evicted, std::vector<OrgRowKey>{owner_key(1, 3)});
  // Group 3 has no expired row left, so the next row is refused.
  EXPECT_EQ(st.apply(owner_key(5'002, 3), row(1, kNow + 3600)), OrgCapabilityOutcome::NoRoom);
  EXPECT_EQ(st.apply(owner_key(5'002, 4), row(1, kNow + 3600)), OrgCapabilityOutcome::Inserted) << "another group";
}

TEST(OrgCapabilityStore, ExpiryAndItsGenerations) {
  Store st;
  ASSERT_EQ(st.apply(granted_key(1), row(1, kNow + 5, {digest(1)})), OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(st.apply(owner_key(2), row(1, kNow + 9, {digest(2)})), OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(st.apply(owner_key(3), row(1, kNow + 9)), OrgCapabilityOutcome::Inserted);
  const uint64_t a = st.s.generation_a_locked(), b = st.s.generation_b_locked();
  // expire_locked(t) removes the rows whose expiry is at or before t and returns how many it
  // removed.
  EXPECT_EQ(st.s.expire_locked(kNow + 4), 0u);
  EXPECT_EQ(st.s.expire_locked(kNow + 5), 1u) << "expiry at the equal second";
  EXPECT_EQ(st.s.generation_a_locked(), a + 1);
  EXPECT_EQ(st.s.generation_b_locked(), b) << "a kind-2 row leaves the owner generation";
  // Both owner rows leave in this call, yet generation a rises by only one and b by one.
  EXPECT_EQ(st.s.expire_locked(kNow + 9), 2u);
  EXPECT_EQ(st.s.generation_a_locked(), a + 2);
  EXPECT_EQ(st.s.generation_b_locked(), b + 1);
  EXPECT_EQ(st.s.size_locked(), 0u);
  EXPECT_FALSE(st.s.earliest_expiry_locked());
  EXPECT_TRUE(st.s.rows_of_announcer_locked(b32(2)).empty());
}

TEST(OrgCapabilityStore, The257thChangedDigestTurnsTheSetIntoTheAllChangedMarker) {
  Store st;
  // Four rows of 64 distinct digests leave exactly 256 pending changes.
  for (uint64_t n = 0; n < 4; ++n) {
    std::vector<CapabilityDigest> d;
    for (uint64_t i = 0; i < 64; ++i) d.push_back(digest(n * 64 + i));
    ASSERT_EQ(st.apply(owner_key(n), row(1, kNow + 10, d)), OrgCapabilityOutcome::Inserted);
  }
  EXPECT_EQ(st.s.pending_all_locked().digests.size(), 256u);
  EXPECT_FALSE(st.s.pending_all_locked().all_changed);
  // One digest past 256 turns the set into the all_changed flag and empties the list; the owner
  // set, fed by the same owner rows, flips too.
  ASSERT_EQ(st.apply(owner_key(9), row(1, kNow + 10, {digest(256)})), OrgCapabilityOutcome::Inserted);
  EXPECT_TRUE(st.s.pending_all_locked().all_changed);
  EXPECT_TRUE(st.s.pending_all_locked().digests.empty());
  EXPECT_TRUE(st.s.pending_owner_locked().all_changed);
}

TEST(OrgCapabilityStore, ChangesArePublishedOnTheWatchChannel) {
  // No fixture here: apply, expire and remove_rows are called with no lock held.
  OrgCapabilityStore s;
  auto rx = s.subscribe();
  EXPECT_EQ(s.apply(owner_key(1), row(1, kNow + 5, {digest(1)}), kOwnerRowLimit, kNow, kNoProtected).outcome,
            OrgCapabilityOutcome::Inserted);
  // The channel's value counts published changes: 1 after the insert, 2 after the expiry.
  EXPECT_EQ(rx.borrow(), 1u);
  EXPECT_EQ(s.expire(kNow + 5), 1u);
  EXPECT_EQ(rx.borrow(), 2u);
  const OrgRowKey gone = owner_key(1);
  // The key has already expired away, so removing it changes nothing.
  s.remove_rows(std::span<const OrgRowKey>(&gone, 1));
  EXPECT_EQ(rx.borrow(), 2u) << "nothing removed, nothing published";
}

}  // namespace
}  // namespace qel::behavior
