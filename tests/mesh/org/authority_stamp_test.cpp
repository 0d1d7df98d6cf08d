// Authority stamps: what can be captured of the node's authority, when two stamps stand for the
// same state, and the load of the installed authority with its certificate check and the
// detection of a change made while the check ran.
#include "src/adapter/qel/mesh/org/authority_stamp.hpp"

#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using identity::EntityId;
using identity::NodeAuthority;
using identity::OrgCert;
using identity::OrgId;
using identity::RevocationCore;
using ::qel::testing::key_of;

constexpr uint64_t kNow = 1'800'000'000;
EntityId node_of(uint8_t fill) { return EntityId(key_of(fill).public_key()); }
OrgId org_of(uint8_t fill) { return key_of(fill).public_key(); }
const EntityId kSelf = node_of(2);

// Builds the authority in memory rather than loading it; the subject and generation can be varied
// to fail the certificate check.
std::shared_ptr<const NodeAuthority> authority(uint8_t org, const EntityId& subject = kSelf, uint32_t generation = 4) {
  OrgCert cert;
  cert.subject = subject;
  cert.not_before = kNow - 3600;
  cert.not_after = kNow + 3600;
  cert.generation = generation;
  cert.sign(key_of(org));
  return std::make_shared<const NodeAuthority>("/tmp/qel-stamp-authority",
                                               identity::NodeAuthorityConfig{1, org_of(org), cert, 0},
                                               identity::AudienceKey{}, nullptr);
}

// The inode distinguishes store keys, so each test's directory has its own key.
std::shared_ptr<RevocationCore> directory(uint64_t inode, identity::FloorMap floors = {}) {
  return std::make_shared<RevocationCore>("/tmp/qel-stamp-revocation.json", identity::StoreKey::identity(77, inode),
                                          std::move(floors));
}

struct Node {
  AuthorityTables tables = AuthorityTables::create(console_config({}).replay_config());

  // Updates the installed authority, the installed store and the change counter, which stamps
  // capture.
  void install(std::shared_ptr<const NodeAuthority> a, std::shared_ptr<RevocationCore> d) {
    tables.installed_authority->store(std::move(a));
    tables.installed_store->store(std::move(d));
    tables.changes->fetch_add(1);
  }
  // `between` runs while the certificate is checked; tests use it to change the installed state
  // mid-load.
  Result<LoadedAuthority, LoadError> load(uint8_t org, std::function<void()> between = {}) {
    return load_audience_authority(tables, kSelf, org_of(org), kNow, between);
  }
};

// 0 on success, otherwise the load's error code, so codes compare as plain numbers.
uint8_t load_code(const Result<LoadedAuthority, LoadError>& r) { return r ? 0 : r.error().code; }

// With no authority, or an authority without a directory, capture fails with NoAuthority and load
// with code 1. A poisoned directory gives DirectoryBusy and code 2, and a closed one
// DirectoryClosed and code 3.
TEST(CaptureAuthorityState, NoAuthorityBusyOrClosed) {
  Node n;
  EXPECT_EQ(capture_authority_state(n.tables).error(), CaptureError::NoAuthority);
  EXPECT_EQ(load_code(n.load(1)), 1);
  n.tables.installed_authority->store(authority(1));
  EXPECT_EQ(capture_authority_state(n.tables).error(), CaptureError::NoAuthority) << "no directory state";

  const auto dir = directory(1);
  n.install(authority(1), dir);
  const auto stamp = capture_authority_state(n.tables);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->present);
  EXPECT_FALSE(stamp->registry_flag);
  EXPECT_EQ(stamp->owner_org, org_of(1));
  // One install means one change counted.
  EXPECT_EQ(stamp->counter, 1u);
  EXPECT_TRUE(authority_state_equal(*stamp, *stamp));

  identity::path_registry_poison(dir->key(), dir->path());
  EXPECT_EQ(capture_authority_state(n.tables).error(), CaptureError::DirectoryBusy);
  EXPECT_EQ(load_code(n.load(1)), 2) << "busy before any certificate check";
  // Clearing the poison makes the directory usable again for the closing step.
  identity::path_registry_clear(dir->key(), dir->path(), dir->state_mutex());

  dir->set_generation_for_testing(std::numeric_limits<uint64_t>::max());
  (void)dir->merge({});  // a store whose generation cannot move on turns unusable
  EXPECT_EQ(capture_authority_state(n.tables).error(), CaptureError::DirectoryClosed);
  EXPECT_EQ(load_code(n.load(1)), 3);
}

// Stamps match only when the same objects, counters and generation are seen; some values never
// match, even against themselves.
TEST(AuthorityStateEqual, SameObjectsSameCountersSameGeneration) {
  Node n;
  n.install(authority(1), directory(2));
  const AuthorityStamp a = *capture_authority_state(n.tables);

  AuthorityStamp never = a;
  never.counter = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(authority_state_equal(never, never)) << "u64::MAX never matches, itself included";
  AuthorityStamp absent = a;
  absent.present = false;
  EXPECT_FALSE(authority_state_equal(absent, a));
  AuthorityStamp listed = a;
  listed.registry_flag = true;
  EXPECT_FALSE(authority_state_equal(listed, listed)) << "a listed directory never stands";

  // An equal-content authority installed anew is another state.
  n.install(authority(1), n.tables.installed_store->load());
  // The counter moved and the authority object is new, even with equal contents.
  EXPECT_FALSE(authority_state_equal(a, *capture_authority_state(n.tables)));
}

// Load codes: 4 for another organisation, 8 when the state changed during the check, 5 for a
// certificate naming another subject, 7 for generation 4 under floor 5 and 6 for a broken
// signature.
TEST(LoadAudienceAuthority, ChecksTheOrganisationTheCertificateAndThatNothingMoved) {
  Node n;
  n.install(authority(1), directory(3));
  const auto loaded = n.load(1);
  ASSERT_TRUE(loaded) << int(load_code(loaded));
  EXPECT_EQ(loaded->authority, n.tables.installed_authority->load());
  EXPECT_EQ(load_code(n.load(3)), 4) << "another organisation";

  // Reinstalled with equal contents while the certificate was being checked.
  EXPECT_EQ(load_code(n.load(1, [&] { n.install(authority(1), n.tables.installed_store->load()); })), 8);
  // The directory state gone meanwhile.
  EXPECT_EQ(load_code(n.load(1, [&] { n.tables.installed_store->store(nullptr); })), 8);

  struct Case {
    const char* what;
    std::shared_ptr<const NodeAuthority> a;
    identity::FloorMap floors;
    uint8_t code;
  };
  const Case cases[] = {
      {"a certificate for another subject", authority(1, node_of(5)), {}, 5},
      {"a generation below its floor", authority(1, kSelf, 4), {{identity::FloorKey{org_of(1), kSelf}, 5}}, 7},
      {"a broken signature", [] {
         auto a = authority(1);
         auto config = a->config();
         // Flipping one bit of the signature leaves everything else valid, so only the signature
         // check fails.
         config.owner_cert.signature[0] ^= 1;
         return std::make_shared<const NodeAuthority>(a->directory(), config, identity::AudienceKey{}, nullptr);
       }(), {}, 6},
  };
  for (const Case& c : cases) {
    // A fresh node per case, so no earlier install's counter or directory carries over.
    Node m;
    m.install(c.a, directory(4, c.floors));
    EXPECT_EQ(load_code(m.load(1)), c.code) << c.what;
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
