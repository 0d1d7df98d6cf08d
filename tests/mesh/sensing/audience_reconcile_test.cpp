// Reconciling audience registrations and removing their members, on one node's own tables: the
// reconcile outcomes, what is sent for plain and organisation-scoped registrations, a member
// removal deferred while the authority is swapped, and the last resort that drops a registration
// (or keeps it when the second attempt succeeds). Sends are recorded, not made.
#include "src/adapter/qel/mesh/sensing/audience_reconcile.hpp"

#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"
#include "tests/support/audience_authority.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::SensingReceiver;
using sensing::PendingRemoval;
using sensing::RegistrationKey;
using sensing::SensingInterest;
using sensing::SensingTarget;
using wire::Duration;

constexpr Duration secs(uint64_t n) { return Duration::from_secs(n); }

// The audience key of test key 1's organisation; scoped registrations use it as their org key, and
// it matches the authority the fixture installs.
const sensing::Key32 kOrgAudience = sensing::org_audience_key_for(testing::key_of(1).public_key());

class AudienceReconcile : public ::testing::Test {
 protected:
  // Each test starts with organisation 1's authority installed; a test installs organisation 2's
  // to make the key's audience unavailable.
  AudienceReconcile() { test::install_audience_authority(node.tables->authority, test::audience_authority(1, 0x33)); }

  sensing::OrgAudienceStats& stats() { return node.tables->sensing.org_audiences->stats; }
  sensing::RegistrationTable& registrations() { return *node.tables->sensing.registrations; }

  // The producer's stream: under this node's root, or (scoped) under the organisation's audience.
  std::shared_ptr<const SensingInterest> remote(bool scoped, std::optional<SensingTarget> target = std::nullopt) {
    // Starts from the producer's interest; scoped replaces the owner root with the organisation's
    // audience, and a given target replaces the default.
    SensingInterest i = node.producer.interest();
    if (scoped) i.owner_root = kOrgAudience;
    if (target) i.target = *target;
    return std::make_shared<const SensingInterest>(i);
  }
  // An interest that targets this node itself under the test root, so this node serves it and the
  // window decides whether it is admitted.
  std::shared_ptr<const SensingInterest> own() {
    return std::make_shared<const SensingInterest>(
        SensingInterest{.name = "own", .target = SensingTarget::for_node(node.id()), .owner_root = test::kSensingRoot});
  }
  RegistrationKey key_for(uint64_t at, bool scoped) {
    // Scoped keys carry the organisation's audience key as their org key; plain ones carry 0x77.
    return RegistrationKey::at_node(at, scoped ? kOrgAudience : sensing::Key32{0x77}, sensing::Key32{2});
  }
  // A registration of `members` (id, interval), generation 7.
  RegistrationKey registration(uint64_t at, std::shared_ptr<const SensingInterest> interest, bool scoped,
                               std::vector<std::pair<uint64_t, Duration>> members = {{1, secs(1)}}) {
    // Every member is added at generation 7 with the same scoped flag, and the members default to
    // one member, id 1, at 1 s.
    const RegistrationKey k = key_for(at, scoped);
    for (const auto& [m, interval] : members) registrations().add_member(k, interest, m, interval, 7, scoped);
    return k;
  }
  std::vector<uint8_t> kinds_sent() {
    std::vector<uint8_t> out;
    // value() fails the test on a send that does not decode, and the kinds are kept in the order
    // they were sent.
    for (const auto& e : node.sent) out.push_back(sensing::SensingMessage::decode(e.bytes).value().kind);
    return out;
  }
  std::optional<sensing::OrgAudienceEntry> entry(const RegistrationKey& k) {
    auto& state = *node.tables->sensing.org_audiences;
    // The entry is copied under the state's mutex, because the sweeper may change it concurrently.
    std::lock_guard lock(state.mu);
    const auto it = state.refresh_entries.find(k);
    if (it == state.refresh_entries.end()) return std::nullopt;
    return it->second;
  }
  std::optional<sensing::WindowEntry> window_entry(const SensingInterest& i) {
    // Looks up the window's entry by the interest's key inside with(), and returns a copy, or
    // nullopt when the window holds none.
    return node.tables->sensing.window->with([&](const sensing::SensingWindow& w) -> std::optional<sensing::WindowEntry> {
      const sensing::WindowEntry* e = w.find(sensing::sensing_interest_key(i));
      return e ? std::optional(*e) : std::nullopt;
    });
  }

  SensingReceiver node{[](MeshNodeConfig& c) {
    // A delivery limit above zero makes this node serve streams.
    c.sensing_delivery_limit = 3;                          // an epoch: this node serves streams
    // Intervals under 5 s are refused by the window, which is how the own-interest tests make a
    // reconcile fail.
    c.sensing_delivery_interval = Duration::from_secs(5);  // the window's minimum
  }};
};

TEST_F(AudienceReconcile, TheOutcomeOfEachKindOfRegistration) {
  const uint64_t p = node.producer.id();
  struct Case {
    const char* what;
    std::function<RegistrationKey()> setup;
    uint64_t generation;
    uint8_t outcome;
    std::vector<uint8_t> sent;
  };
  // In these cases a plain reconcile sends kind 1 and an organisation-scoped one sends kind 4; the
  // cases that end unavailable or missing send nothing.
  const Case cases[] = {
      {"a key naming no node", [&] { return RegistrationKey::unaddressed({1}, {2}); }, 7, kReconcileMissing, {}},
      {"no registration", [&] { return key_for(p, false); }, 7, kReconcileMissing, {}},
      {"another generation", [&] { return registration(p, remote(false), false); }, 6, kReconcileSuperseded, {}},
      {"plain: registered and sent", [&] { return registration(p, remote(false), false); }, 7, kReconcileOk, {1}},
      {"organisation-scoped: registered and sent", [&] { return registration(p, remote(true), true); }, 7,
       kReconcileOk, {4}},
      {"organisation-scoped to a list of nodes", [&] {
         return registration(p, remote(true, SensingTarget::for_nodes({p})), true);
       }, 7, kReconcileUnavailable, {}},
      {"organisation-scoped without an authority", [&] {
         // The authority is cleared for the rest of the loop; this is the last case, so no other
         // case sees it.
         node.tables->authority.installed_authority->store(nullptr);
         return registration(p, remote(true), true);
       }, 7, kReconcileUnavailable, {}},
  };
  // expected mirrors the counters as each case adds to them: 0 ok, 1 missing, 2 superseded, 3
  // unavailable (the failed slot stays zero).
  std::vector<uint64_t> expected(5, 0);  // ok, missing, superseded, unavailable, failed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.sent.clear();
    // Stepping one second per case keeps a case's sends from falling inside the forward window
    // left by the case before.
    node.clock.advance(std::chrono::seconds(1));  // past the forward window of the case before
    const RegistrationKey k = c.setup();
    EXPECT_EQ(reconcile(node.ctx, k, c.generation), c.outcome);
    EXPECT_EQ(kinds_sent(), c.sent);
    // Only an addressed key (kind 1) that finds no registration counts as missing; the unaddressed
    // key returns missing without touching the counter.
    if (k.kind == 1 && c.outcome == kReconcileMissing) ++expected[1];
    if (c.outcome == kReconcileOk) ++expected[0];
    if (c.outcome == kReconcileSuperseded) ++expected[2];
    if (c.outcome == kReconcileUnavailable) ++expected[3];
    EXPECT_EQ(stats().reconcile_ok.load(), expected[0]);
    EXPECT_EQ(stats().reconcile_missing.load(), expected[1]) << "a key naming no node is not counted";
    EXPECT_EQ(stats().reconcile_superseded.load(), expected[2]);
    EXPECT_EQ(stats().reconcile_unavailable.load(), expected[3]);
    // Every case but the first uses the same key, so the registration is removed before the next
    // case sets it up again.
    registrations().remove(k);
  }
}

TEST_F(AudienceReconcile, TheLastMemberLeavingAPlainRegistrationWithdrawsTheInterest) {
  const uint64_t p = node.producer.id();
  const RegistrationKey k = registration(p, remote(false), false);
  ASSERT_EQ(reconcile(node.ctx, k, 7), kReconcileOk);
  node.sent.clear();
  // The removal of member 1 at generation 7 completes (nullopt): a kind 2 withdrawal goes to the
  // producer, and the registration is deleted.
  EXPECT_FALSE(refresh(node.ctx, PendingRemoval{k, 1, 7, 0}));
  EXPECT_EQ(kinds_sent(), std::vector<uint8_t>{2});
  EXPECT_EQ(node.sent.at(0).to, p);
  EXPECT_FALSE(registrations().lookup(k)) << "the registration is gone";
}

TEST_F(AudienceReconcile, AnOrganisationScopedRemovalWaitsOutAnAuthoritySwap) {
  const uint64_t p = node.producer.id();
  // Members at 1 s and 5 s, so removing the 1 s member changes the registration's interval.
  const RegistrationKey k = registration(p, remote(true), true, {{1, secs(1)}, {2, secs(5)}});
  const PendingRemoval removal{k, 1, 7, 0};

  // Another organisation's authority installed: the audience of the key is unavailable.
  test::install_audience_authority(node.tables->authority, test::audience_authority(2, 0x33));
  // An unavailable audience hands the removal back unchanged to be retried, counts it in
  // refresh_deferred, and sends nothing.
  EXPECT_EQ(refresh(node.ctx, removal), std::optional(removal)) << "returned for a retry";
  EXPECT_EQ(registrations().refresh_deferred.load(), 1u);
  EXPECT_TRUE(registrations().has_member(k, 1)) << "the member is still there";
  EXPECT_TRUE(node.sent.empty());

  // With organisation 1's authority back, the same removal goes through on the retry.
  test::install_audience_authority(node.tables->authority, test::audience_authority(1, 0x33));
  EXPECT_FALSE(refresh(node.ctx, removal));
  EXPECT_FALSE(registrations().has_member(k, 1));
  // Only the 5 s member is left, so the registration's interval becomes 5 s, and the kind 4
  // message carries that duration.
  EXPECT_EQ(registrations().lookup(k)->interval, secs(5));
  ASSERT_EQ(kinds_sent(), std::vector<uint8_t>{4});
  EXPECT_EQ(sensing::SensingMessage::decode(node.sent[0].bytes)->duration_c, secs(5)) << "at the new interval";
}

TEST_F(AudienceReconcile, AReleasedMemberLeavesAtOnceOrIsDeferred) {
  const uint64_t p = node.producer.id();
  // A plain registration: the member leaves at once; with the last one its schedule goes too.
  const RegistrationKey plain = key_for(p, false);
  // g is the registration's generation; both releases below carry it so that neither is refused as
  // stale.
  const uint64_t g = add_audience_member(node.ctx, plain, remote(false), 1, secs(1), false);
  (void)add_audience_member(node.ctx, plain, remote(false), 2, secs(1), false);
  // Member 1 leaves at once, while member 2 keeps the registration and its schedule entry alive.
  release_audience_member(node.ctx, PendingRemoval{plain, 1, g, 0});
  EXPECT_EQ(stats().member_removals_applied.load(), 1u);
  EXPECT_TRUE(entry(plain)) << "the registration is still there";
  // With the last member gone, both the registration and its refresh entry are removed.
  release_audience_member(node.ctx, PendingRemoval{plain, 2, g, 0});
  EXPECT_EQ(stats().member_removals_applied.load(), 2u);
  EXPECT_FALSE(registrations().lookup(plain));
  EXPECT_FALSE(entry(plain));

  // Organisation-scoped while another organisation's authority is installed: deferred, then
  // refused once the state is closed.
  const RegistrationKey scoped = registration(p, remote(true), true, {{1, secs(1)}, {2, secs(5)}});
  test::install_audience_authority(node.tables->authority, test::audience_authority(2, 0x33));
  // Under another organisation's authority the release is queued rather than applied, which counts
  // it in removals_deferred.
  release_audience_member(node.ctx, PendingRemoval{scoped, 1, 7, 0});
  EXPECT_EQ(stats().removals_deferred.load(), 1u);
  (void)node.tables->sensing.org_audiences->close();
  // Once the state is closed the release is refused and counted, and the member stays in the
  // registration.
  release_audience_member(node.ctx, PendingRemoval{scoped, 1, 7, 0});
  EXPECT_EQ(stats().removal_refused_closed.load(), 1u);
  EXPECT_TRUE(registrations().has_member(scoped, 1));
}

TEST_F(AudienceReconcile, ARegistrationThatFailsTwiceGoesWithItsRemovalsAndItsSchedule) {
  // Served here below the window's minimum: each attempt asks to drop the registration.
  const RegistrationKey k = key_for(node.id(), false);
  const uint64_t g = add_audience_member(node.ctx, k, own(), 1, secs(1), false);
  (void)registrations().add_member(k, own(), 2, secs(1), g, false);
  // Member 2's removal is queued, so the test can check that dropping the registration also purges
  // it from the pending list.
  ASSERT_EQ(enqueue_member_removal(node.ctx, PendingRemoval{k, 2, g, 0}, false), kRemovalQueued);
  ASSERT_TRUE(entry(k));

  // The failed reconcile drops the registration, which counts once in the reconcile stats and once
  // in the table's registration_dropped.
  EXPECT_EQ(reconcile(node.ctx, k, g), kReconcileFailed);
  EXPECT_EQ(stats().reconcile_failed.load(), 1u);
  EXPECT_EQ(stats().reconcile_dropped.load(), 1u);
  EXPECT_EQ(registrations().registration_dropped.load(), 1u);
  EXPECT_FALSE(registrations().lookup(k));
  // The queued removal of member 2 is counted stale and purged, and the key's refresh entry goes
  // as well.
  EXPECT_EQ(stats().removals_stale.load(), 1u) << "its pending removal purged";
  EXPECT_FALSE(entry(k)) << "and its schedule";
  // The list and its deadline are read under the mutex, because the sweeper is woken by changes to
  // them.
  std::lock_guard lock(node.tables->sensing.org_audiences->mu);
  EXPECT_TRUE(node.tables->sensing.org_audiences->pending.empty());
  EXPECT_FALSE(node.tables->sensing.org_audiences->pending_deadline);
}

TEST_F(AudienceReconcile, ASecondAttemptThatSucceedsKeepsTheRegistrationAndStillCountsTheFailure) {
  // Members at 1 s and 5 s: once the 1 s member leaves, the registration's interval is 5 s, which
  // the window accepts.
  const RegistrationKey k = registration(node.id(), own(), false, {{1, secs(1)}, {2, secs(5)}});
  // The member at 1 s leaves between the first look and the registration: the first attempt, at
  // the interval it saw, is below the window's minimum; the second takes the registration's own.
  const auto outcome = reconcile(node.ctx, k, 7, [&] { (void)registrations().remove_member(k, 1); });
  EXPECT_EQ(outcome, kReconcileFailed) << "retried soon";
  EXPECT_EQ(stats().reconcile_failed.load(), 1u);
  EXPECT_EQ(stats().reconcile_dropped.load(), 1u);
  // Unlike the test above, the second attempt succeeds, so the table's registration_dropped stays
  // zero even though reconcile_dropped counts one.
  EXPECT_EQ(registrations().registration_dropped.load(), 0u);
  ASSERT_TRUE(registrations().lookup(k));
  ASSERT_TRUE(window_entry(*own()));
  EXPECT_TRUE(window_entry(*own())->active()) << "the second attempt was admitted";
}

TEST_F(AudienceReconcile, RetryOrDropReturnsTheSecondAttemptsPlan) {
  const uint64_t p = node.producer.id();
  const RegistrationKey k = registration(p, remote(false), false);
  std::optional<LocalInterestPlan> plan;
  {
    // retry_or_drop is called with the audience operation lock held, which its other callers also
    // take before calling it.
    std::lock_guard operation(*node.tables->sensing.audience_operation_lock);
    // The change is built from the registration's current register; the plan that comes back is
    // the second attempt's, and a kind 1 is sent.
    plan = retry_or_drop(node.ctx, k, LocalInterestChange::of(*registrations().current_register(k)), nullptr, false);
  }
  ASSERT_TRUE(plan);
  EXPECT_EQ(kinds_sent(), std::vector<uint8_t>{1});
  EXPECT_TRUE(registrations().lookup(k));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
