// The node's organisation capability state and the removal of rows: publishing the authority, the
// grant table and its protected ids, floors that rise (the authority snapshot follows and the rows
// of revoked announcers leave), and the deadline-driven expiry task on a manual clock.
#include "src/adapter/qel/behavior/org_capability_expiry.hpp"
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::ManualRuntime;
using qel::test::wait_until;

// A fixed Unix second used as "now" both for the store's apply calls and for the manual wall
// clock, so every expiry below reads as an offset from it.
constexpr uint64_t kNow = 1'700'000'000;

using ::qel::wire::testing::filled;

// entity(1) names the same announcer as owner_row(1), which is how a floor for entity(1) reaches
// that row.
identity::EntityId entity(uint8_t v) { return identity::EntityId(filled(v)); }

// A kind-1 row of announcer `who` under `org`, from a certificate of `generation`.
OrgRowKey owner_row(uint8_t who, const Bytes32& org = filled(0x0A)) {
  // The audience is filled(0xA0), the same as the authority's owner_audience, and the organisation
  // defaults to filled(0x0A), the authority's own.
  return org_row_key(kOwnerRowKind, org, filled(0xA0), filled(who));
}
// cert_org and cert_generation are what floors are compared with: below, a row of generation 3
// goes under floor 4 but stays under floor 3, so it must be strictly below the floor to go.
OrgCapabilityRow row(uint64_t expiry, uint32_t generation, const Bytes32& org = filled(0x0A), uint8_t digest = 1) {
  OrgCapabilityRow r;
  r.issue = 1;
  r.expiry = expiry;
  r.digests = {filled(digest)};
  r.cert_org = org;
  r.cert_generation = generation;
  return r;
}

// size_locked needs the store's mutex held, so the count is taken under a lock_guard that lasts
// only for this call.
std::size_t rows(OrgCapabilityStore& s) {
  std::lock_guard lock(s.mutex());
  return s.size_locked();
}

// Floors map an (organisation, announcer) pair to the lowest certificate generation still
// accepted; the default empty map removes nothing when published.
std::shared_ptr<const OrgCapabilityAuthority> authority(std::map<std::pair<identity::OrgId, identity::EntityId>, uint32_t> floors = {}) {
  auto a = std::make_shared<OrgCapabilityAuthority>();
  a->org = filled(0x0A);
  a->owner_audience = filled(0xA0);
  a->owner_key = wire::Secret<32>(filled(0x0B));
  a->own_subject = entity(0x33);
  a->own_generation = 2;
  a->floors = std::move(floors);
  return a;
}

// The audience and key are the id plus 1 and plus 2, so grant(0x10) stores 0x11 and 0x12 and a
// test can tell that both fields were kept.
GrantedAudience grant(uint8_t id) {
  GrantedAudience g;
  g.grant.grant_id = filled(id);
  g.audience = filled(static_cast<uint8_t>(id + 1));
  g.key = filled(static_cast<uint8_t>(id + 2));
  return g;
}

TEST(OrgCapabilityState, NothingIsPublishedUntilAnAuthorityIs) {
  const OrgCapabilityTables t = OrgCapabilityTables::create();
  EXPECT_EQ(t.load(), nullptr);
  EXPECT_EQ(t.source().load(), nullptr) << "the handler drops every message";
  const auto a = authority();
  t.publish_authority(a);
  ASSERT_NE(t.load(), nullptr);
  EXPECT_EQ(t.load()->authority, a);
  EXPECT_EQ(t.source().load(), t.load());
  // Publishing null still leaves a snapshot, one whose authority is null, so load() does not
  // return to null.
  t.publish_authority(nullptr);
  ASSERT_NE(t.load(), nullptr);
  EXPECT_EQ(t.load()->authority, nullptr);
}

TEST(OrgCapabilityState, TheGrantTableChangesWithoutReplacingTheAuthoritySnapshot) {
  const OrgCapabilityTables t = OrgCapabilityTables::create();
  const auto a = authority();
  t.publish_authority(a);
  // Only a put with protect set adds the grant id to protected_grants, the set that eviction steps
  // over.
  t.put_grant(grant(0x10), /*protect=*/true);
  t.put_grant(grant(0x20));
  auto s = t.load();
  ASSERT_EQ(s->grants.size(), 2u);
  EXPECT_EQ(s->grants.at(filled(0x10)).audience, filled(0x11));
  EXPECT_EQ(s->grants.at(filled(0x10)).key, filled(0x12));
  EXPECT_EQ(s->protected_grants, std::set<Bytes32>{filled(0x10)});
  EXPECT_EQ(s->authority, a) << "a message being applied is not forgotten for a grant change";

  t.put_grant(grant(0x10));  // put again without protection
  EXPECT_TRUE(t.load()->protected_grants.empty());
  // withdraw_grant reports whether an entry went: true the first time, false once the id is gone.
  EXPECT_TRUE(t.withdraw_grant(filled(0x20)));
  EXPECT_FALSE(t.withdraw_grant(filled(0x20)));
  EXPECT_EQ(t.load()->grants.size(), 1u);
  // Grants held before an authority stay when it arrives.
  t.publish_authority(authority());
  EXPECT_EQ(t.load()->grants.size(), 1u);
}

TEST(OrgCapabilityState, RisingFloorsReplaceTheAuthorityAndRemoveRevokedRows) {
  const OrgCapabilityTables t = OrgCapabilityTables::create();
  const auto a = authority();
  t.publish_authority(a);
  // raise_floors prunes this store, so rows are applied to it directly; apply takes the key, the
  // row, the row limit, now and the protected grant ids.
  OrgCapabilityStore& store = *t.store;
  const Bytes32 other_org = filled(0x0C);
  ASSERT_EQ(store.apply(owner_row(1), row(kNow + 600, 3), kOwnerRowLimit, kNow, {}).outcome, OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(store.apply(owner_row(2), row(kNow + 600, 3), kOwnerRowLimit, kNow, {}).outcome, OrgCapabilityOutcome::Inserted);
  // The same announcer byte under organisation 0x0C: a floor on (0x0A, entity 1) must leave it
  // alone.
  ASSERT_EQ(store.apply(owner_row(1, other_org), row(kNow + 600, 1, other_org), kOwnerRowLimit, kNow, {}).outcome,
            OrgCapabilityOutcome::Inserted);
  uint64_t gen_a, gen_b;
  {
    std::lock_guard lock(store.mutex());
    gen_a = store.generation_a_locked();
    gen_b = store.generation_b_locked();
  }
  // Subscribed before the floors rise so that has_changed reports the publication caused by the
  // removal.
  auto published = store.subscribe();

  // Announcer 1's certificate of generation 3 falls below floor 4; announcer 2 is at floor 3
  // (not below); announcer 1's row under the other organisation is another pair.
  const std::vector<identity::RaisedFloor> raised = {{filled(0x0A), entity(1), 4}, {filled(0x0A), entity(2), 3}};
  t.raise_floors(raised);
  EXPECT_EQ(rows(store), 2u);
  {
    std::lock_guard lock(store.mutex());
    EXPECT_EQ(store.row_locked(owner_row(1)), nullptr);
    EXPECT_NE(store.row_locked(owner_row(2)), nullptr);
    EXPECT_NE(store.row_locked(owner_row(1, other_org)), nullptr);
    // Removing one owner row moves each counter by exactly one, since kind-1 rows also count in
    // generation b.
    EXPECT_EQ(store.generation_a_locked(), gen_a + 1);
    EXPECT_EQ(store.generation_b_locked(), gen_b + 1) << "a kind-1 row left";
  }
  EXPECT_TRUE(published.has_changed());

  const auto s = t.load();
  EXPECT_NE(s->authority, a) << "a new snapshot: messages being applied are forgotten and come again";
  EXPECT_EQ(s->authority->floor(filled(0x0A), entity(1)), 4u);
  EXPECT_EQ(s->authority->floor(filled(0x0A), entity(2)), 3u);

  // A floor never lowers, and an unchanged floor keeps the snapshot.
  const std::vector<identity::RaisedFloor> lower = {{filled(0x0A), entity(1), 2}};
  t.raise_floors(lower);
  EXPECT_EQ(t.load()->authority, s->authority);
  EXPECT_EQ(t.load()->authority->floor(filled(0x0A), entity(1)), 4u);
}

// Rows stored before any authority exists are pruned when one is published: generation 1 is below
// floor 2 and leaves, generation 5 stays.
TEST(OrgCapabilityState, APublishedAuthorityRemovesRowsBelowItsFloors) {
  const OrgCapabilityTables t = OrgCapabilityTables::create();
  ASSERT_EQ(t.store->apply(owner_row(1), row(kNow + 600, 1), kOwnerRowLimit, kNow, {}).outcome,
            OrgCapabilityOutcome::Inserted);
  ASSERT_EQ(t.store->apply(owner_row(2), row(kNow + 600, 5), kOwnerRowLimit, kNow, {}).outcome,
            OrgCapabilityOutcome::Inserted);
  t.publish_authority(authority({{{filled(0x0A), entity(1)}, 2}, {{filled(0x0A), entity(2)}, 2}}));
  std::lock_guard lock(t.store->mutex());
  EXPECT_EQ(t.store->row_locked(owner_row(1)), nullptr);
  EXPECT_NE(t.store->row_locked(owner_row(2)), nullptr);
}

TEST(OrgExpiryDelay, SleepsToTheExpirySecondAndNotAtAllOnceItHasCome) {
  const WallTime at = WallTime{} + std::chrono::seconds(kNow) + 250ms;
  // The delay runs to the start of the expiry second: kNow + 10 is 10s past kNow, less the 250ms
  // already gone, giving 9750ms; kNow + 1 gives 1000 - 250 = 750ms.
  EXPECT_EQ(org_expiry_delay(kNow + 10, at), 9750ms);
  EXPECT_EQ(org_expiry_delay(kNow + 1, at), 750ms);
  EXPECT_EQ(org_expiry_delay(kNow, at), Nanos::zero()) << "the equal second has come";
  EXPECT_EQ(org_expiry_delay(kNow - 5, at), Nanos::zero());
  // A far expiry is capped at 365 days rather than waited for in full.
  EXPECT_EQ(org_expiry_delay(UINT64_MAX, at), std::chrono::seconds(365ull * 24 * 3600)) << "looks again after a year";
}

struct RefreshTask : ::testing::Test {
  RefreshTask() { m.clock.set_wall(WallTime{} + std::chrono::seconds(kNow)); }
  // The signal is triggered before the runtime shuts down, so a task still waiting on it can
  // return.
  ~RefreshTask() override {
    shutdown.trigger();
    m.rt.shutdown();
  }
  ManualRuntime m;
  // Held through a shared_ptr because the spawned task keeps its own reference to the store.
  std::shared_ptr<OrgCapabilityStore> store = std::make_shared<OrgCapabilityStore>();
  runtime::ShutdownSignal shutdown;
};

TEST_F(RefreshTask, WakesAtTheEarliestExpiryAndForAnEarlierRow) {
  auto published = store->subscribe();
  auto h = m.rt.spawn(org_capability_refresh_task(store, shutdown));
  // settle runs the manual runtime until nothing is ready; with an empty store the task must be
  // blocked without arming a timer.
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(m.rt.timers().pending(), 0u) << "no row: the task waits for one without a timer";

  store->apply(owner_row(1), row(kNow + 100, 1), kOwnerRowLimit, kNow, {});
  ASSERT_TRUE(m.wait_timers(1));
  // An earlier row wakes the task, which sleeps to the new earliest expiry.
  store->apply(owner_row(2), row(kNow + 10, 1, filled(0x0A), 2), kOwnerRowLimit, kNow, {});
  ASSERT_TRUE(qel::test::settle(m.rt));
  m.clock.advance(9s);
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(rows(*store), 2u);
  (void)published.borrow_and_update();
  m.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return rows(*store) == 1; })) << "removed at its equal second";
  ASSERT_TRUE(wait_until([&] { return published.has_changed(); })) << "the new generation is published";
  // kNow + 99 is still one second before the first row's expiry at kNow + 100.
  m.clock.advance(89s);
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(rows(*store), 1u);
  m.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return rows(*store) == 0; }));

  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
}

TEST_F(RefreshTask, EndsOnShutdownWhileWaitingForARow) {
  // With no rows the task waits for a change, and the shutdown signal alone must end it.
  auto h = m.rt.spawn(org_capability_refresh_task(store, shutdown));
  ASSERT_TRUE(qel::test::settle(m.rt));
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
