/*
 * Exercises install_node_authority, which puts a loaded NodeAuthority into a node's authority
 * tables and registers it in the instance registry. The fixture builds fresh, empty install
 * targets and writes authority directories to disk: membership config, audience key and revocation
 * state with floors. It then loads them against a fixed manual clock. Tests check what a
 * successful install publishes, that refusals leave every table untouched, how floors constrain a
 * replacement store, and how floors act on capability bindings, organisation capability rows and
 * pending calls. The last two tests run an install on its own thread against an open verified view
 * or the running routing loop, bounding each probe's time to catch a deadlock.
 */
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_install.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/mesh/org/org_routing_loop.hpp"
#include "tests/mesh/authority_probe.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using identity::EntityId;
using identity::NodeAuthority;
using identity::NodeAuthorityError;
using identity::OrgCert;
using identity::OrgId;
using identity::OwnerBinding;
using identity::PersistedFloor;
using identity::RevocationStoreError;
using pelorin::CallOutcome;

// Wall time in seconds for every clock here; certificates are valid from an hour before to an hour
// after it, so they are valid at install.
constexpr uint64_t kNow = 1'800'000'000;
// Registry key the install registers under; tests read the entry back with
// registry_.get(kInstance).
constexpr uint64_t kInstance = 7;

using ::qel::testing::key_of;
// An entity and an organisation built from the same fill share one public key, so tests use
// distinct fills for the node, the organisations and members.
EntityId node_of(uint8_t fill) { return EntityId(key_of(fill).public_key()); }
OrgId org_of(uint8_t fill) { return key_of(fill).public_key(); }

// The node is entity 2; organisations are keys 1 and 3; entity 9 is another member with floors.
const EntityId kNodeEntity = node_of(2);
// Subject of the floors, bindings and pending calls below; it is never the node itself, so its
// floors do not touch the node's own certificate.
const EntityId kMember = node_of(9);

class AuthorityInstall : public ::testing::Test {
 protected:
  // Monotonic time starts at zero and nothing advances the clock, so every wall read during a test
  // returns kNow.
  AuthorityInstall() : clock_(MonoTime{}, WallTime{std::chrono::seconds(kNow)}) {}

  // What an install writes, built empty for a node that has not started, and the capability group
  // a test's install context may point into.
  struct InstallTarget : AuthorityInstallTables {
    // Created on the same clock; only the capability-index test points the install context at this
    // index, since context() otherwise supplies a fresh one.
    behavior::CapabilityTables capabilities;
  };

  // Each call builds new tables with nothing installed, so each test or table case starts from an
  // unowned node; `root` is the configured fleet root, absent by default.
  std::shared_ptr<InstallTarget> tables(std::optional<std::array<uint8_t, 32>> root = std::nullopt) {
    const MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    // Aggregate order: authority tables, a pointer to the fixture clock, the root, an empty
    // self-reference cell, then the capability tables.
    return std::make_shared<InstallTarget>(InstallTarget{
        {AuthorityTables::create(config.replay_config()), &clock_, root,
         std::make_shared<SelfReferenceCell<MeshNode>>()},
        behavior::CapabilityTables::create(clock_),
    });
  }

  // Provisions and loads an authority of `org` for the node, with `floors` in its state file.
  std::shared_ptr<const NodeAuthority> authority(const std::string& name, uint8_t org,
                                                 std::vector<PersistedFloor> floors = {}) {
    // One directory per name under the test's temp dir, so several authorities can coexist in one
    // test.
    const std::string dir = tmp_ / name;
    qel::test::make_dir(dir, 0700);
    OrgCert cert;
    cert.subject = kNodeEntity;
    cert.not_before = kNow - 3600;
    cert.not_after = kNow + 3600;
    // Generation 4 is what floors are compared against: a floor of 5 on this node's pair puts the
    // certificate below it.
    cert.generation = 4;
    cert.sign(key_of(org));
    // Membership config naming org_of(org) as owner with the signed certificate; the leading 1
    // matches the version used for the state file.
    qel::test::write_file(dir + "/" + identity::kOwnerMembershipFile,
                     identity::serialize_node_authority_config({1, org_of(org), cert, 0}));
    // Audience key file of 97 bytes: first byte 2, then 0x11 throughout, which the publishing test
    // compares against.
    std::vector<uint8_t> key(97, 0x11);
    key[0] = 2;
    qel::test::write_bytes(dir + "/" + identity::kOwnerAudienceKeyFile, key);
    // The floors given here are what the loaded authority's revocation store starts with.
    qel::test::write_file(dir + "/" + identity::kRevocationStateFile,
                     identity::serialize_persisted_state_file({1, std::move(floors)}));
    auto loaded = NodeAuthority::load(dir, kNodeEntity, clock_);
    // A failed load records a non-fatal failure and yields nullptr, so the test continues and
    // fails at its next check instead of crashing here.
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *loaded : nullptr;
  }

  // Each call gives a fresh, empty capability index and row set, so installs through install()
  // never touch the fixture's capability tables.
  AuthorityInstallContext context() {
    AuthorityInstallContext ctx;
    ctx.node_entity = kNodeEntity;
    ctx.instance = kInstance;
    ctx.registry = &registry_;
    ctx.capability_index = std::make_shared<behavior::CapabilityIndex>();
    ctx.rows = std::make_shared<OrgCapabilityRows>();
    return ctx;
  }

  // Collapses the result to "ok" or the error's text, so one EXPECT_EQ compares against an
  // expected error built the same way.
  std::string install(const AuthorityInstallTables& t, const std::shared_ptr<const NodeAuthority>& a) {
    auto r = install_node_authority(t, context(), a);
    return r.ok() ? "ok" : r.error().text();
  }

  qel::test::TempDir tmp_;
  // tables() stores a pointer to this clock and authority() loads with it, so no install target
  // may outlive the fixture.
  ManualClock clock_;
  // Shared by every install in a test; table-driven tests remove the kInstance entry between
  // cases.
  NodeRegistry registry_;
};

// A first install publishes the authority and its store, raises the revocation epoch by exactly
// one, counts one change, and registers both the ownership watcher and the registry entry's
// pending-call watcher.
TEST_F(AuthorityInstall, InstallsAndRegistersBothListeners) {
  auto t = tables();
  auto a = authority("a", 1);
  // Read before installing so the check is relative to whatever counter the fresh tables start
  // with.
  const uint64_t epoch = t->authority.revocation_epoch->counter();
  ASSERT_EQ(install(*t, a), "ok");
  EXPECT_EQ(t->authority.installed_authority->load(), a);
  EXPECT_EQ(t->authority.installed_store->load(), a->revocation_store());
  EXPECT_EQ(t->authority.revocation_epoch->counter(), epoch + 1);
  EXPECT_EQ(t->authority.changes->load(), 1u);
  EXPECT_NE(test::watcher_of(t->authority), nullptr);
  auto entry = registry_.get(kInstance);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->installed_authority, a);
  EXPECT_EQ(entry->installed_store, a->revocation_store());
  // The entry's watcher is reached only through its guarded accessor.
  EXPECT_NE(entry->watcher.with([](const auto& w) { return w.get(); }), nullptr);
}

// A fleet root equal to the organisation's sensing commitment is refused, with nothing published
// and nothing registered.
TEST_F(AuthorityInstall, RefusesAConfiguredRootEqualToTheOrgCommitment) {
  auto a = authority("a", 1);
  auto colliding = tables(org_sensing_commitment(org_of(1)));
  EXPECT_EQ(install(*colliding, a), NodeAuthorityError::fleet_root_collision(org_of(1)).text());
  EXPECT_EQ(colliding->authority.installed_authority->load(), nullptr);
  EXPECT_EQ(colliding->authority.installed_store->load(), nullptr);
  EXPECT_EQ(registry_.get(kInstance), nullptr);

  // Another root, or none at all (the node's own identity standing in), never collides.
  EXPECT_EQ(install(*tables(org_sensing_commitment(org_of(3))), a), "ok");
  EXPECT_EQ(install(*tables(), a), "ok");
}

// Once organisation 1 owns the node, an install for organisation 3 is refused; the epoch, watcher
// object, change count and registry entry all stay as the first install left them.
TEST_F(AuthorityInstall, RefusesAnotherOrgOnAnOwnedNodeAndChangesNothing) {
  auto t = tables();
  auto owned = authority("owned", 1);
  ASSERT_EQ(install(*t, owned), "ok");
  const uint64_t epoch = t->authority.revocation_epoch->counter();
  const auto* watcher = test::watcher_of(t->authority);

  auto other = authority("other", 3);
  // The error names the current owner first and the refused organisation second.
  EXPECT_EQ(install(*t, other), NodeAuthorityError::already_owned(org_of(1), org_of(3)).text());
  EXPECT_EQ(t->authority.installed_authority->load(), owned);
  EXPECT_EQ(t->authority.installed_store->load(), owned->revocation_store());
  EXPECT_EQ(t->authority.revocation_epoch->counter(), epoch);
  EXPECT_EQ(test::watcher_of(t->authority), watcher);
  EXPECT_EQ(t->authority.changes->load(), 1u);
  EXPECT_EQ(registry_.get(kInstance)->installed_authority, owned);
}

// Re-installing the same authority raises the epoch on each call, so two more installs give epoch
// + 2, but keeps both listeners, by id, and leaves the change count at one.
TEST_F(AuthorityInstall, InstallingTheSameAuthorityAgainOnlyRefreshes) {
  auto t = tables();
  auto a = authority("a", 1);
  ASSERT_EQ(install(*t, a), "ok");
  const uint64_t epoch = t->authority.revocation_epoch->counter();
  // Listener ids of the ownership watcher and the registry's pending watcher, compared after the
  // refreshes to show neither was replaced.
  const uint64_t ownership_id = test::watcher_of(t->authority)->listener_id();
  const uint64_t pending_id = registry_.get(kInstance)->watcher.with([](const auto& w) { return w->listener_id(); });

  ASSERT_EQ(install(*t, a), "ok");
  ASSERT_EQ(install(*t, a), "ok") << "the store locks were released by the refresh";
  EXPECT_EQ(t->authority.revocation_epoch->counter(), epoch + 2);
  EXPECT_EQ(t->authority.installed_authority->load(), a);
  EXPECT_EQ(t->authority.installed_store->load(), a->revocation_store());
  EXPECT_EQ(test::watcher_of(t->authority)->listener_id(), ownership_id);
  EXPECT_EQ(registry_.get(kInstance)->watcher.with([](const auto& w) { return w->listener_id(); }), pending_id);
  EXPECT_EQ(t->authority.changes->load(), 1u) << "a refresh changes nothing";
}

// The installed store holds floor 5 for (org 1, member); a candidate store is accepted only if it
// holds that pair at 5 or above. A floor of 4 is refused, and a missing pair counts as lowering
// even when an unrelated pair sits at 9.
TEST_F(AuthorityInstall, ReplacingAStoreMustNotLowerAnyFloor) {
  struct Case {
    const char* name;
    std::vector<PersistedFloor> floors;
    bool accepted;
  };
  const Case cases[] = {
      {"lower floor", {{org_of(1), kMember, 4}}, false},
      {"pair missing", {}, false},
      {"pair missing, another present", {{org_of(1), node_of(8), 9}}, false},
      {"equal floor", {{org_of(1), kMember, 5}}, true},
      {"higher floor", {{org_of(1), kMember, 6}}, true},
  };
  // Gives each case its own directory names, since tmp_ is shared across iterations.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tables();
    auto installed = authority(fmt::format("old{}", n), 1, {{org_of(1), kMember, 5}});
    auto candidate = authority(fmt::format("new{}", n), 1, c.floors);
    ++n;
    ASSERT_EQ(install(*t, installed), "ok");
    const auto* watcher = test::watcher_of(t->authority);
    RevocationStoreError lowered;
    lowered.kind = RevocationStoreError::Kind::WouldLower;
    // The refusal names the candidate's store path, not the installed one.
    lowered.path = candidate->revocation_store()->path();
    const std::string expected = c.accepted ? "ok" : NodeAuthorityError::revocation_store(lowered).text();
    EXPECT_EQ(install(*t, candidate), expected);
    const auto& now_installed = c.accepted ? candidate : installed;
    EXPECT_EQ(t->authority.installed_authority->load(), now_installed);
    EXPECT_EQ(t->authority.installed_store->load(), now_installed->revocation_store());
    EXPECT_EQ(registry_.get(kInstance)->installed_store, now_installed->revocation_store());
    // The watcher object is replaced only when the candidate is accepted.
    EXPECT_EQ(test::watcher_of(t->authority) == watcher, !c.accepted);
    // Cases share registry_, so the entry is dropped before the next case installs afresh.
    registry_.remove(kInstance);
  }
}

// A store whose key and path are marked poisoned in the path registry is refused with a Poisoned
// error naming that path, and no store is published.
TEST_F(AuthorityInstall, RefusesAPoisonedStore) {
  auto t = tables();
  auto a = authority("a", 1);
  const auto& core = *a->revocation_store();
  identity::path_registry_poison(core.key(), core.path());
  RevocationStoreError poisoned;
  poisoned.kind = RevocationStoreError::Kind::Poisoned;
  poisoned.path = core.path();
  EXPECT_EQ(install(*t, a), NodeAuthorityError::revocation_store(poisoned).text());
  EXPECT_EQ(t->authority.installed_store->load(), nullptr);
  // The poison mark is held by the path registry, not the fixture, so it is removed here to keep
  // it from reaching other tests.
  identity::path_registry_remove_key(core.key());
}

// The certificate is checked against the store's floors at install time: the merge raises (org 1,
// node) to 5, above the certificate's generation 4.
TEST_F(AuthorityInstall, TheOwnerCertificateIsCheckedAgainstTheStoreFloors) {
  auto t = tables();
  auto a = authority("a", 1);
  // The floor rose after the directory was loaded.
  a->revocation_store()->merge({{{org_of(1), kNodeEntity}, 5}});
  EXPECT_EQ(install(*t, a), NodeAuthorityError::below_revocation_floor(4, 5).text());
  EXPECT_EQ(t->authority.installed_authority->load(), nullptr);
}

// Keeps every capability event the index reports, in order.
struct RecordedCapabilityEvents : behavior::CapabilityEventHook {
  std::vector<behavior::CapabilityEvent> events;
  void on_event(const behavior::CapabilityEvent& e) override { events.push_back(e); }
};

// Four entries of the member carry bindings at generations 4, 5, 0 and 2. A floor of 5 under
// organisation 1 retracts scopes 0 and 2 and keeps scope 1, which sits at the floor. It also keeps
// scope 2, whose binding is for organisation 3. The entries and their tag postings stay, one event
// reports the two retractions, and the index generation rises once.
TEST_F(AuthorityInstall, ANewAuthoritysFloorsRetractOwnerBindingsOfTheNodesCapabilityIndexInPlace) {
  auto t = tables();
  behavior::CapabilityIndex& index = *t->capabilities.index;
  auto hook = std::make_shared<RecordedCapabilityEvents>();
  index.set_event_hook(hook);
  // Index entries are keyed by scope and this derived node id, not by the entity.
  const uint64_t member = identity::derive_node_id(kMember);
  const std::vector<OwnerBinding> bindings = {
      {org_of(1), kMember, 4}, {org_of(1), kMember, 5}, {org_of(3), kMember, 0}, {org_of(1), kMember, 2}};
  // The scope doubles as the index into `bindings`.
  for (uint64_t scope = 0; scope < bindings.size(); ++scope) {
    behavior::CapabilityEntry e;
    e.scope = scope;
    e.node_id = member;
    e.version = 1;
    e.tags = {"edge"};
    e.owner = bindings[scope];
    ASSERT_TRUE(index.apply(std::move(e)));
  }
  const uint64_t generation = index.generation();

  AuthorityInstallContext ctx = context();
  // Points the install at the fixture's index, where the entries were applied.
  ctx.capability_index = t->capabilities.index;
  auto installed = install_node_authority(*t, ctx, authority("a", 1, {{org_of(1), kMember, 5}}));
  ASSERT_TRUE(installed) << installed.error().text();

  const std::vector<bool> kept = {false, true, true, false};
  for (uint64_t scope = 0; scope < kept.size(); ++scope) {
    const auto stored = index.stored({scope, member});
    ASSERT_TRUE(stored) << "the entry stays";
    EXPECT_EQ(stored->entry.owner.has_value(), kept[scope]) << scope;
  }
  EXPECT_EQ(index.posted(behavior::PostingMap::Tag, "edge").size(), 4u);
  ASSERT_EQ(hook->events.size(), 1u);
  EXPECT_EQ(hook->events[0].name, "ownership-retracted");
  EXPECT_EQ(hook->events[0].subject, fmt::format("node:{:x}", member));
  std::string org_hex;
  // The event formats the organisation as lowercase hex, two digits per byte.
  for (const uint8_t b : org_of(1)) org_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hook->events[0].message, "ownership retracted under org " + org_hex + " at floor 5 (2 entries)");
  EXPECT_EQ(index.generation(), generation + 1);
}

// Until an authority is installed the organisation capability state is null. Installing publishes
// the owner, audience key, the node's own subject and generation, the directory and the floors. A
// later floor rise reaches the published floors and drops a row whose certificate generation falls
// below the new floor, here generation 5 under floor 6.
TEST_F(AuthorityInstall, PublishesTheOrganisationCapabilityStateAndFollowsRisingFloors) {
  auto t = tables();
  const behavior::OrgCapabilityTables& org = t->capabilities.org;
  // A row of the member from a certificate of generation 5, which the floor raised below drops.
  behavior::OrgCapabilityRow row;
  row.issue = 1;
  row.expiry = kNow + 600;
  row.cert_org = org_of(1);
  row.cert_generation = 5;
  // Owner-row key for organisation 1 and the member, with an all-zero middle component.
  const auto key = behavior::org_row_key(behavior::kOwnerRowKind, org_of(1), behavior::Bytes32{}, kMember.bytes());
  ASSERT_EQ(org.store->apply(key, row, behavior::kOwnerRowLimit, kNow, {}).outcome,
            behavior::OrgCapabilityOutcome::Inserted);
  EXPECT_EQ(org.load(), nullptr) << "nothing installed: every message is dropped";

  AuthorityInstallContext ctx = context();
  // Without this the install has no organisation capability tables to publish into.
  ctx.org_capabilities = org;
  auto a = authority("a", 1, {{org_of(1), kMember, 2}});
  ASSERT_TRUE(install_node_authority(*t, ctx, a));
  auto state = org.load();
  ASSERT_NE(state, nullptr);
  ASSERT_NE(state->authority, nullptr);
  const behavior::OrgCapabilityAuthority& published = *state->authority;
  EXPECT_EQ(published.org, org_of(1));
  // The key file is 0x11 after its version byte: identifier and payload key are both 0x11 bytes.
  EXPECT_TRUE(std::equal(published.owner_audience.begin(), published.owner_audience.end(),
                         a->audience_key().material.begin()));
  EXPECT_EQ(published.owner_key, a->audience_key().secret);
  EXPECT_EQ(published.own_subject, kNodeEntity);
  EXPECT_EQ(published.own_generation, 4u);
  EXPECT_EQ(published.directory, a->directory());
  EXPECT_EQ(published.floor(org_of(1), kMember), 2u);
  {
    std::lock_guard lock(org.store->mutex());
    EXPECT_NE(org.store->row_locked(key), nullptr) << "generation 5 is not below floor 2";
  }

  // The store raises the member's floor to 6: the listener follows.
  const auto raised = a->revocation_store()->merge({{{org_of(1), kMember}, 6}});
  a->revocation_store()->notify_listeners(raised);
  state = org.load();
  EXPECT_EQ(state->authority->floor(org_of(1), kMember), 6u);
  // row_locked requires the store's mutex to be held.
  std::lock_guard lock(org.store->mutex());
  EXPECT_EQ(org.store->row_locked(key), nullptr) << "the revoked announcer's row left";
}

// A pending call with an optional caller binding.
pelorin::PendingCallKey add_pending_call(NodeEntry& entry, uint64_t id, std::optional<OwnerBinding> binding) {
  // Key with a default first component and the given id.
  pelorin::PendingCallKey key{{}, id};
  pelorin::PendingCall call;
  call.owner = 77;
  call.caller_binding = binding;
  // Pending calls are guarded by the entry's mutex, which the install also takes.
  std::lock_guard lock(entry.mutex);
  entry.pending.calls.emplace(key, std::move(call));
  return key;
}

CallOutcome::Kind pending_outcome(NodeEntry& entry, const pelorin::PendingCallKey& key) {
  std::lock_guard lock(entry.mutex);
  // at() throws if the key is missing, turning a vanished call into a test failure.
  return entry.pending.calls.at(key).outcome.kind;
}

// Under floor 5, only the call bound to organisation 1 at generation 4 is failed with
// CallerRevoked; calls at the floor, under another organisation or unbound keep an empty outcome.
TEST_F(AuthorityInstall, FailsPendingCallsOfCallersBelowAFloor) {
  auto t = tables();
  // The entry exists before the install, so the install finds these calls to check.
  auto entry = registry_.get_or_create(kInstance);
  const auto revoked = add_pending_call(*entry, 1, OwnerBinding{org_of(1), kMember, 4});
  const auto at_floor = add_pending_call(*entry, 2, OwnerBinding{org_of(1), kMember, 5});
  const auto other_org = add_pending_call(*entry, 3, OwnerBinding{org_of(3), kMember, 0});
  const auto unbound = add_pending_call(*entry, 4, std::nullopt);

  ASSERT_EQ(install(*t, authority("a", 1, {{org_of(1), kMember, 5}})), "ok");
  EXPECT_EQ(pending_outcome(*entry, revoked), CallOutcome::Kind::CallerRevoked);
  EXPECT_EQ(pending_outcome(*entry, at_floor), CallOutcome::Kind::Empty);
  EXPECT_EQ(pending_outcome(*entry, other_org), CallOutcome::Kind::Empty);
  EXPECT_EQ(pending_outcome(*entry, unbound), CallOutcome::Kind::Empty);
}

// ---- installation against verified views and the routing loop ----

// A manual clock that reports the first wall-clock read made on the thread that armed it: an
// installation reads the clock once, on its way to the epoch and store locks.
class ReadSignalClock final : public Clock {
 public:
  explicit ReadSignalClock(WallTime wall) : inner_(MonoTime{}, wall) {}
  MonoTime now() const override { return inner_.now(); }
  WallTime wall() const override {
    {
      std::lock_guard lock(mu_);
      // Clearing the armed thread before setting the promise keeps set_value to one call; a second
      // call on a promise throws.
      if (armed_ == std::this_thread::get_id()) {
        armed_ = std::nullopt;
        read_.set_value();
      }
    }
    // The signal does not change the time returned, so arming has no effect on what the install
    // computes.
    return inner_.wall();
  }
  // Arms the clock for the calling thread's next wall-clock read.
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = std::this_thread::get_id();
  }
  // Waits for that read; once per clock.
  void wait_for_read() { read_.get_future().wait(); }

 private:
  ManualClock inner_;
  // Mutable because wall() is const and still has to take the lock and fire the signal.
  mutable std::mutex mu_;
  mutable std::optional<std::thread::id> armed_;
  mutable std::promise<void> read_;
};

// What a probe's threads touch, shared with them so that a deadlocked probe leaves it alive.
struct LockOrderNode {
  LockOrderNode() {
    // If creation fails, the failure is recorded and `tables` stays null.
    auto made = NodeTables::create(console_config(std::array<uint8_t, 32>{7}), 0x1111, clock);
    EXPECT_TRUE(made) << made.error().text();
    if (made) tables = std::move(*made);
  }

  // Installs `a` as a node does, with its record index, capability rows and capability index.
  std::string install(const std::shared_ptr<const NodeAuthority>& a) {
    AuthorityInstallContext ctx;
    ctx.node_entity = kNodeEntity;
    ctx.instance = kInstance;
    ctx.registry = &registry;
    ctx.capability_index = tables->capabilities.index;
    ctx.record_index = tables->org_routing.record_index;
    ctx.rows = tables->org_routing.rows;
    auto r = install_node_authority(*tables, ctx, a);
    return r.ok() ? "ok" : r.error().text();
  }

  // Installs `a` on a thread of its own once it armed the clock; `result` receives the outcome.
  std::thread install_on_thread(std::shared_ptr<const NodeAuthority> a, std::string& result) {
    // `this` and `result` are captured by reference, so the thread must be joined before the node
    // or the result string go away.
    return std::thread([this, a = std::move(a), &result] {
      clock.arm();
      result = install(a);
    });
  }

  ReadSignalClock clock{WallTime{std::chrono::seconds(kNow)}};
  NodeRegistry registry;
  std::shared_ptr<NodeTables> tables;
  // Used only by the routing-loop test to spawn the loop.
  qel::test::ManualRuntime runtime;
};

bool held_elsewhere(std::mutex& m) {
  // A failed try_lock means another thread holds the mutex; on success it is released at once so
  // the probe never keeps it.
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

// An installation that arrives while a verified view of the keyed store is open waits for the
// view to end; the view can still run against the store it confirmed.
TEST_F(AuthorityInstall, InstallingWhileAVerifiedViewIsOpenWaitsForTheView) {
  const auto first = authority("first", 1);
  struct Case {
    const char* name;
    std::shared_ptr<const NodeAuthority> next;
  };
  const Case cases[] = {{"the same authority again", first},
                        {"another store of the organisation", authority("next", 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the probe so a deadlocked probe, abandoned by returns_within, still finds its
    // node alive.
    auto node = std::make_shared<LockOrderNode>();
    ASSERT_EQ(node->install(first), "ok");
    const uint64_t epoch = node->tables->authority.revocation_epoch->counter();

    const auto probe = [node, next = c.next] {
      KeyedStore& store = *node->tables->org_routing.keyed_store;
      // The view is confirmed against the store's current fingerprint.
      auto view = store.open_view({}, store.evaluate({})->fingerprint());
      ASSERT_NE(view, nullptr);
      std::string installed;
      std::thread installer = node->install_on_thread(next, installed);
      // Once the installer has read the clock it is on its way to the epoch and store locks, so
      // the view runs while the install is pending.
      node->clock.wait_for_read();
      EXPECT_EQ(view->run([] { return int64_t{7}; }), 7) << "the view's store changed under it";
      // Releasing the view is what lets the blocked install proceed.
      view.reset();
      installer.join();
      EXPECT_EQ(installed, "ok");
    };
    ASSERT_TRUE(qel::test::returns_within(probe)) << "installation and view deadlocked";
    // Both cases, including re-installing the same authority, raise the epoch by exactly one.
    EXPECT_EQ(node->tables->authority.revocation_epoch->counter(), epoch + 1);
    EXPECT_EQ(node->tables->authority.installed_store->load(), c.next->revocation_store());
  }
}

// On a started node (the routing loop running on its tables), re-installing the authority while the
// loop's pull holds a verified view lets the pull store its batch and run its view, then installs.
TEST_F(AuthorityInstall, ReinstallingOnAStartedNodeWhileTheRoutingLoopPulls) {
  const auto a = authority("a", 1);
  auto node = std::make_shared<LockOrderNode>();
  ASSERT_EQ(node->install(a), "ok");
  const uint64_t epoch = node->tables->authority.revocation_epoch->counter();

  const auto probe = [node, a] {
    NodeTables& t = *node->tables;
    // Holding the grant map's change lock stops the loop's first pull inside its view, once the
    // view holds the epoch's mutex and the rows' notifier lock.
    std::unique_lock change(t.org_routing.grants->change_lock());
    (void)t.org_routing.task->replace(node->runtime.rt.spawn(org_routing_loop(org_routing_context(t))));
    // The rows' notifier lock taken by the loop shows its pull is inside the view.
    ASSERT_TRUE(qel::test::wait_until([&] { return held_elsewhere(t.org_routing.rows->notifier_lock); }));
    std::string installed;
    std::thread installer = node->install_on_thread(a, installed);
    node->clock.wait_for_read();
    change.unlock();  // the pull stores its batch and runs its view: the store's merge mutex
    installer.join();
    EXPECT_EQ(installed, "ok");
    // The pull that held the view finished its full pass.
    EXPECT_TRUE(qel::test::wait_until([&] { return t.org_routing.state->load() == OrgRoutingState::healthy(1); }));
  };
  ASSERT_TRUE(qel::test::returns_within(probe)) << "installation and the routing loop's pull deadlocked";
  NodeTables& t = *node->tables;
  EXPECT_EQ(t.authority.revocation_epoch->counter(), epoch + 1);
  // The pull blocked under the view is the loop's only completed run.
  EXPECT_EQ(t.org_routing.stats->runs.load(), 1u);
  // Shuts the loop down and waits until its task finishes, so nothing runs on the tables when the
  // test ends.
  t.loops.shutdown.trigger();
  ASSERT_TRUE(qel::test::wait_until(
      [&] { return t.org_routing.task->with([](const auto& task) { return task->is_finished(); }); }));
}

}  // namespace
}  // namespace qel::mesh
