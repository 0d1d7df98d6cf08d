/*
 * Tests the keyed store, which evaluates record-index rows against held grants, capability rows,
 * an installed revocation store and a revocation epoch, all shared through one parts bundle and
 * read at a fixed wall clock of kNow seconds. `filter_batch` decides which grant rows of a batch
 * are accepted and with what expiry. `evaluate` gives per-row results and a fingerprint.
 * `open_view` accepts only a fingerprint that still matches the current state, and returns a view
 * whose `run` depends on the revocation store's generation. The tests cover kind rules, subject
 * entries with deadlines and floors, store closing and stale fingerprints. The last test feeds the
 * store into a RecordIndex.
 */
#include "src/adapter/qel/mesh/org/keyed_store.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "tests/mesh/index_fixture.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/crypto/ed25519.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using testing::key32;
using Grant = identity::CapabilityGrant;

// This is the wall time in seconds that the clock reports and that `filter_batch` is given. The
// grant windows below are offsets from it.
constexpr uint64_t kNow = 1'000'000;

// Every test grant is signed with this same key, so a grant becomes invalid only when a signed
// field changes after signing.
wire::Ed25519SigningKey issuer() { return ::qel::testing::key_of(3); }

// The grant id has every byte set to `id`, matching the grant map key from `key32fill(id)`.
Grant grant_between(uint8_t id, uint64_t not_before, uint64_t not_after) {
  Grant g;
  g.grant_id.fill(id);
  g.grantee_org.fill(0x22);
  g.capability_commitment.fill(0x33);
  g.rights = 2;  // anything but discovery, so no binding is needed
  g.target = identity::GrantTarget{identity::GrantTarget::Kind::Node, {}};
  g.target.key.fill(0x44);
  g.not_before = not_before;
  g.not_after = not_after;
  // Signing comes last so it covers every field set above; changing one afterwards, as the rights
  // change further down does, breaks the signature.
  g.sign(issuer());
  return g;
}

struct StoreFixture {
  // Monotonic time starts at zero and wall time at kNow.
  ManualClock clock{MonoTime{}, WallTime{std::chrono::seconds(kNow)}};
  KeyedStoreParts parts{std::make_shared<EntityIndex>(), std::make_shared<OrgCapabilityRows>(),
                        std::make_shared<InstalledStoreSlot>(), std::make_shared<GrantMap>(),
                        std::make_shared<RevocationEpoch>()};
  // The store shares `parts`, so grants, rows, revocation store and epoch set up later in a test
  // are what it evaluates.
  std::shared_ptr<KeyedStore> store = std::make_shared<KeyedStore>(parts, clock);
  // Stamps start at 100 and rise with each `hold`. Holding the same id again gives a new stamp,
  // which the stale-fingerprint test relies on.
  uint64_t next_stamp = 100;

  // Holds grant `id` bound to `bound`.
  uint64_t hold(uint8_t id, const Key32& bound, uint64_t not_before = kNow - 1000, uint64_t not_after = kNow + 1000) {
    // The default window is kNow - 1000 to kNow + 1000. With the 300 s skew, rows of such a grant
    // expire at kNow + 1300.
    auto e = std::make_shared<GrantEntry>();
    e->bound_key = bound;
    e->stamp = next_stamp++;
    e->grant = grant_between(id, not_before, not_after);
    // A second hold of the same id replaces the entry in the map.
    parts.grants->put(key32fill(id), e);
    return e->stamp;
  }
  static Key32 key32fill(uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
  }
  // Inserts under the rows mutex. The row has the fixed key32(0x0A) field that the floor test keys
  // its floors on, and the given kind, grant id, deadline, member and generation.
  void add_row(const RowKey& key, uint8_t kind, const Key32& grant_id, const Key32& member, uint64_t deadline,
               uint32_t generation = 1) {
    std::lock_guard lock(parts.rows->mutex);
    parts.rows->put_locked(key, CapabilityRow{false, kind, grant_id, deadline, key32(0x0A), member, generation});
  }
  // The revocation core is returned so a test can move its generation.
  std::shared_ptr<identity::RevocationCore> install_core(identity::FloorMap floors = {}) {
    auto core = std::make_shared<identity::RevocationCore>("/tmp/qel-index-test-revocation.json",
                                                          identity::StoreKey::identity(1, 424242), std::move(floors));
    parts.revocation->store(core);
    return core;
  }
};

// Kind defaults to 2. The grant id is filled with `id` so it finds the entry stored by `hold`.
RowKey grant_row(uint8_t id, const Key32& bound, uint8_t subject, uint8_t kind = 2) {
  return RowKey::make(kind, StoreFixture::key32fill(id), bound, key32(subject));
}

TEST(KeyedStore, GrantWindowAllowsThreeHundredSecondsOfSkew) {
  struct Case {
    const char* what;
    uint64_t not_before, not_after;
    bool accepted;
  };
  // With 300 s of skew, a grant is accepted when not_after + 300 is strictly after kNow and
  // not_before is at most kNow + 300. For example, ending 300 s ago gives kNow, which is rejected,
  // while ending 299 s ago gives kNow + 1, which is accepted. Starting in 300 s passes but
  // starting in 400 s fails.
  const Case cases[] = {
      {"ended 100 s ago", kNow - 5000, kNow - 100, true},
      {"ended 300 s ago", kNow - 5000, kNow - 300, false},
      {"ends 1 s beyond the skew", kNow - 5000, kNow - 299, true},
      {"starts in 200 s", kNow + 200, kNow + 5000, true},
      {"starts in 300 s", kNow + 300, kNow + 5000, true},
      {"starts in 400 s", kNow + 400, kNow + 5000, false},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh fixture, so grants from earlier cases cannot leak in.
    StoreFixture f;
    const Key32 bound = key32(0xB0);
    f.hold(7, bound, c.not_before, c.not_after);
    const RowKey k = grant_row(7, bound, 1);
    auto got = KeyedStore::filter_batch(*f.parts.grants->load(), std::span(&k, 1), kNow);
    EXPECT_EQ(got.accepted.size(), c.accepted ? 1u : 0u) << c.what;
    if (c.accepted) {
      // The accepted expiry is not_after plus the 300 s skew.
      EXPECT_EQ(got.accepted.begin()->second.expiry, c.not_after + 300) << c.what;
    }
  }
}

TEST(KeyedStore, GrantsThatAreUnboundInvalidOrAbsentAreNotAccepted) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  auto bad = std::make_shared<GrantEntry>();
  bad->bound_key = key32(0xB0);
  bad->grant = grant_between(8, kNow - 10, kNow + 10);
  bad->grant.rights = 3;  // signature no longer matches
  f.parts.grants->put(StoreFixture::key32fill(8), bad);
  // There are three rejections: grant 7 is bound to 0xB0 but the row names 0xB1, grant 8's
  // signature is broken, and grant 9 was never held.
  const std::vector<RowKey> keys{grant_row(7, key32(0xB1), 1), grant_row(8, key32(0xB0), 1),
                                 grant_row(9, key32(0xB0), 1)};
  EXPECT_TRUE(KeyedStore::filter_batch(*f.parts.grants->load(), keys, kNow).accepted.empty());
}

TEST(KeyedStore, DuplicateGrantRowsYieldOneStamp) {
  StoreFixture f;
  const uint64_t stamp = f.hold(7, key32(0xB0));
  // The two rows share grant and bound key and differ only in subject.
  const std::vector<RowKey> keys{grant_row(7, key32(0xB0), 1), grant_row(7, key32(0xB0), 2)};
  auto ev = f.store->evaluate(keys);
  const Fingerprint fp = ev->fingerprint();
  // The single grant shows up once in the fingerprint: a count of 1 at position 5 followed by its
  // stamp at position 6.
  ASSERT_EQ(fp.size(), 7u);
  EXPECT_EQ(fp[5], 1u);
  EXPECT_EQ(fp[6], stamp);
  EXPECT_TRUE(ev->row(keys[0]).present);
  EXPECT_TRUE(ev->row(keys[1]).present);
}

TEST(KeyedStore, KindRules) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  const RowKey kind0 = RowKey::make(0, {}, {}, key32(1));
  // A kind 1 row with no capability rows is still present, with no entries and no expiry
  // (UINT64_MAX).
  const RowKey kind1_empty = RowKey::make(1, key32(2), key32(3), key32(1));
  const RowKey kind3_alone = grant_row(7, key32(0xB0), 5, 3);
  {
    const std::vector<RowKey> keys{kind0, kind1_empty, kind3_alone};
    auto ev = f.store->evaluate(keys);
    EXPECT_FALSE(ev->row(kind0).present);
    EXPECT_TRUE(ev->row(kind1_empty).present);
    EXPECT_TRUE(ev->row(kind1_empty).entries.empty());
    EXPECT_EQ(ev->row(kind1_empty).expiry, UINT64_MAX);
    EXPECT_FALSE(ev->row(kind3_alone).present);
    EXPECT_EQ(f.store->skipped_rows(), 2u);  // kind 0 and the lone kind 3
  }
  {
    // With a kind 2 row of grant 7 in the same batch, the kind 3 row becomes present and carries
    // that grant's entry.
    const std::vector<RowKey> keys{grant_row(7, key32(0xB0), 4), kind3_alone};
    auto ev = f.store->evaluate(keys);
    auto r = ev->row(kind3_alone);
    ASSERT_TRUE(r.present);
    ASSERT_NE(r.grant, nullptr);
    EXPECT_EQ(r.grant->grant.grant_id, StoreFixture::key32fill(7));
  }
}

TEST(KeyedStore, SubjectEntriesHonourDeadlinesFloorsAndDuplicates) {
  StoreFixture f;
  const Key32 a = key32(1), b = key32(2);
  const Key32 subject = key32(0x50);
  auto cap = [&](uint8_t n) { return RowKey::make(1, a, b, key32(0x50, n)); };
  // The capability rows of `subject`, listed under row keys sharing kind and bytes 1-64.
  auto add = [&](uint8_t n, const Key32& member, uint64_t deadline, uint32_t gen) {
    // Writes the row and its by-subject listing directly, so the rows' generation is raised here
    // by hand.
    std::lock_guard lock(f.parts.rows->mutex);
    RowKey k = cap(n);
    f.parts.rows->rows[k] = CapabilityRow{false, 1, key32(0x77), deadline, key32(0x0A), member, gen};
    f.parts.rows->by_subject[subject].push_back(k);
    ++f.parts.rows->generation;
  };
  // Traced against kNow, the deadline must be strictly after now and the generation at least the
  // member's floor. One member listed twice keeps its earlier deadline, here kNow + 20 over kNow +
  // 90. The result comes out in member-id order: 0xC1, 0xC2, 0xC5.
  add(1, key32(0xC2), kNow + 50, 5);   // kept
  add(2, key32(0xC1), kNow + 90, 5);   // same member twice: the earlier deadline stays
  add(3, key32(0xC1), kNow + 20, 5);
  add(4, key32(0xC3), kNow, 5);        // due now: left out
  add(5, key32(0xC4), kNow + 50, 4);   // below its floor of 5: left out
  add(6, key32(0xC5), kNow + 50, 5);   // at its floor: kept
  identity::FloorMap floors;
  floors[identity::FloorKey{key32(0x0A), identity::EntityId(key32(0xC4))}] = 5;
  floors[identity::FloorKey{key32(0x0A), identity::EntityId(key32(0xC5))}] = 5;
  // Floors are keyed on the rows' 0x0A field and the member.
  f.install_core(floors);

  const RowKey row = RowKey::make(1, a, b, subject);
  auto r = f.store->evaluate(std::span(&row, 1))->row(row);
  ASSERT_TRUE(r.present);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].id, key32(0xC1));
  EXPECT_EQ(r.entries[0].deadline, kNow + 20);
  EXPECT_EQ(r.entries[1].id, key32(0xC2));
  EXPECT_EQ(r.entries[2].id, key32(0xC5));
}

TEST(KeyedStore, GrantRowsCarryTheCapabilityRowsRestingOnThem) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  const Key32 gid = StoreFixture::key32fill(7);
  // Only capability rows of kind 2 for this grant with a deadline after now are carried. The row's
  // expiry still comes from the grant, kNow + 1000 + 300, and not from the capability deadline.
  f.add_row(RowKey::make(2, gid, key32(0xB0), key32(0x61)), 2, gid, key32(0xD1), kNow + 60);
  f.add_row(RowKey::make(2, gid, key32(0xB0), key32(0x62)), 2, gid, key32(0xD2), kNow - 1);  // expired
  f.add_row(RowKey::make(1, gid, key32(0xB0), key32(0x63)), 1, gid, key32(0xD3), kNow + 60);  // other kind
  const RowKey row = grant_row(7, key32(0xB0), 1);
  auto r = f.store->evaluate(std::span(&row, 1))->row(row);
  ASSERT_TRUE(r.present);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].id, key32(0xD1));
  EXPECT_EQ(r.expiry, kNow + 1000 + 300);
}

TEST(KeyedStore, ExhaustedEpochClosesTheStore) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  {
    std::lock_guard lock(f.parts.epoch->mutex);
    // Setting the epoch one below the top and bumping it once brings it to UINT64_MAX, which
    // closes the store.
    f.parts.epoch->set_locked(UINT64_MAX - 1, false);
    f.parts.epoch->bump_locked();
  }
  EXPECT_EQ(f.store->status(), StoreStatus::Closed);
  // Once closed, every row is skipped, even the kind 1 row that would otherwise be present. No
  // view opens, even with the fingerprint just produced.
  const std::vector<RowKey> keys{grant_row(7, key32(0xB0), 1), RowKey::make(1, key32(1), key32(2), key32(3)),
                                 RowKey::make(0, {}, {}, key32(4))};
  auto ev = f.store->evaluate(keys);
  EXPECT_EQ(f.store->skipped_rows(), 3u);
  for (const auto& k : keys) EXPECT_FALSE(ev->row(k).present);
  EXPECT_EQ(f.store->open_view(keys, ev->fingerprint()), nullptr);
}

TEST(KeyedStore, StatusIsTwoOnceTheRowsAreClosed) {
  StoreFixture f;
  // The store is usable both with and without an installed revocation core.
  EXPECT_EQ(f.store->status(), StoreStatus::Usable);
  auto core = f.install_core();
  EXPECT_EQ(f.store->status(), StoreStatus::Usable);
  {
    std::lock_guard lock(f.parts.rows->mutex);
    // Closing the rows under their mutex is enough to report Closed.
    f.parts.rows->close_locked();
  }
  EXPECT_EQ(f.store->status(), StoreStatus::Closed);
}

TEST(KeyedStore, AStaleFingerprintOpensNoView) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  const RowKey row = grant_row(7, key32(0xB0), 1);
  auto ev = f.store->evaluate(std::span(&row, 1));
  {
    auto view = f.store->open_view(std::span(&row, 1), ev->fingerprint());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->run([] { return int64_t{42}; }), 42);  // no revocation store: always runs
  }
  // This capability row has nothing to do with grant 7, yet any change to the rows makes the
  // earlier fingerprint stale.
  f.add_row(RowKey::make(1, key32(1), key32(2), key32(3)), 1, key32(9), key32(0xD1), kNow + 60);
  EXPECT_EQ(f.store->open_view(std::span(&row, 1), ev->fingerprint()), nullptr);

  auto again = f.store->evaluate(std::span(&row, 1));
  f.hold(7, key32(0xB0));  // a new stamp for the same grant
  // A fresh fingerprint also goes stale once the grant it read is held again under a new stamp.
  EXPECT_EQ(f.store->open_view(std::span(&row, 1), again->fingerprint()), nullptr);
}

TEST(KeyedStore, AViewWhoseRevocationStoreMovedRunsNothing) {
  StoreFixture f;
  auto core = f.install_core();
  const RowKey row = RowKey::make(1, key32(1), key32(2), key32(3));
  // The kind 1 row needs no grant, so the view depends only on the installed core.
  auto ev = f.store->evaluate(std::span(&row, 1));
  auto view = f.store->open_view(std::span(&row, 1), ev->fingerprint());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->run([] { return int64_t{1}; }), 1);
  // Moving the core's generation makes `run` return -1 without calling the function.
  core->set_generation_for_testing(core->generation() + 1);
  bool called = false;
  EXPECT_EQ(view->run([&] {
    called = true;
    return int64_t{1};
  }),
            -1);
  EXPECT_FALSE(called);
}

TEST(KeyedStore, RecordIndexStoresWhatTheStoreEvaluated) {
  StoreFixture f;
  f.hold(7, key32(0xB0));
  const Key32 gid = StoreFixture::key32fill(7);
  f.add_row(RowKey::make(2, gid, key32(0xB0), key32(0x61)), 2, gid, key32(0xD1), kNow + 60);
  auto wake = std::make_shared<WakeEvent>();
  auto stats = std::make_shared<RecordIndexStats>();
  // The index pulls through this store, so its records are what `evaluate` produced.
  RecordIndex index(f.store, wake, stats);
  const RowKey row = grant_row(7, key32(0xB0), 1);
  index.put_row(row);
  index.set_owner(1);
  EXPECT_EQ(index.pull(1, PullRequest::full()).kind, PullOutcome::Kind::NothingPending);
  auto rec = index.row(row)->evaluated.load();
  ASSERT_NE(rec, nullptr);
  // The record's deadline is kNow + 60, the capability row's deadline, which is earlier than the
  // grant row's expiry of kNow + 1300. `next_deadline` reports that same time.
  EXPECT_EQ(rec->deadline, kNow + 60);
  EXPECT_EQ(rec->row.entries.size(), 1u);
  EXPECT_EQ(index.next_deadline(), std::pair(true, kNow + 60));
}

}  // namespace
}  // namespace qel::mesh
