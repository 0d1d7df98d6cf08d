// Organisation-scoped interests (kind 4): the validation of the organisation block, and, through
// the real dispatcher, the rate-limit strike of a refusal and the audience-scoped subscription of a
// valid one.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using identity::EntityId;
using identity::OrgCert;
using sensing::Key32;
using wire::Duration;
using ::qel::testing::key_of;

// Wall-clock seconds at which the direct validation runs; cert_for makes certificates valid from
// an hour before this to an hour after.
constexpr uint64_t kNow = 1'800'000'000;
// kNode is the node the interests name and kSender the peer they arrive from; they differ, which
// matters only for the kind-3 check at the end.
constexpr uint64_t kNode = 0x5151;
constexpr uint64_t kSender = 0xC0C0;
// An organisation is the public key of test key `fill`, and cert_for signs with that same key, so
// cert_for(x, n) is a certificate from organisation n.
identity::OrgId org_of(uint8_t fill) { return key_of(fill).public_key(); }
EntityId entity_of(uint8_t fill) { return EntityId(key_of(fill).public_key()); }

// The certificate is valid from now - 3600 to now + 3600; generation defaults to 4, which is what
// the floor cases compare against a floor of 5.
OrgCert cert_for(const EntityId& subject, uint8_t org, uint32_t generation = 4, uint64_t now = kNow) {
  OrgCert cert;
  cert.subject = subject;
  cert.not_before = now - 3600;
  cert.not_after = now + 3600;
  cert.generation = generation;
  cert.sign(key_of(org));
  return cert;
}

// The interest's owner_root is the audience key of organisation `org`, so an interest made with 3
// names another audience than a certificate from organisation 1.
sensing::SensingInterest scoped_interest(uint64_t node, uint8_t org) {
  return sensing::SensingInterest{.name = "temp",
                                  .target = sensing::SensingTarget::for_node(node),
                                  .owner_root = sensing::org_audience_key_for(org_of(org))};
}

TEST(ValidateOrgScopedInterest, EachRefusalHasItsCodeAndCounter) {
  const EntityId sender = entity_of(20);
  // The receiving node holds organisation 1's authority with no clock skew; the cases vary this or
  // the certificate one thing at a time.
  const AuthorityIdentity ours{true, org_of(1), 0};
  struct Case {
    const char* what;
    OrgCert cert;
    sensing::SensingInterest interest;
    AuthorityIdentity authority;
    identity::FloorMap floors;
    uint64_t now;
    std::optional<OrgScopeRefusal> refusal;
    // Pointer to the SensingStats counter the case expects to read exactly 1; null for cases that
    // are accepted.
    std::atomic<uint64_t> sensing::SensingStats::*counter;
  };
  OrgCert broken = cert_for(sender, 1);
  // Flipping one bit of the signature leaves the rest of the certificate valid, so only the
  // signature check can refuse it.
  broken.signature[5] ^= 1;
  AuthorityIdentity skewed = ours;
  // 301 s is one second over the 300 s limit the case names.
  skewed.skew_secs = 301;
  // Worked bounds: "not yet valid" checks at kNow - 3601, a second before not_before; "expired"
  // checks at kNow + 3600, equal to not_after, and is still refused; a generation of 4 under a
  // floor of 5 is revoked, while generation 5 at floor 5 passes.
  const Case cases[] = {
      {"valid", cert_for(sender, 1), scoped_interest(kNode, 1), ours, {}, kNow, std::nullopt, nullptr},
      {"another subject", cert_for(entity_of(21), 1), scoped_interest(kNode, 1), ours, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::SubjectMismatch}, &sensing::SensingStats::org_subject_mismatch},
      {"no authority", cert_for(sender, 1), scoped_interest(kNode, 1), AuthorityIdentity{}, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::NoAuthority}, &sensing::SensingStats::org_authority_missing},
      {"another organisation", cert_for(sender, 3), scoped_interest(kNode, 3), ours, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::WrongOrganisation}, &sensing::SensingStats::org_wrong_organisation},
      {"a skew over 300 s", cert_for(sender, 1), scoped_interest(kNode, 1), skewed, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::CertificateInvalid, 6}, &sensing::SensingStats::org_certificate_invalid},
      {"a broken signature", broken, scoped_interest(kNode, 1), ours, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::CertificateInvalid, 2}, &sensing::SensingStats::org_certificate_invalid},
      {"not yet valid", cert_for(sender, 1), scoped_interest(kNode, 1), ours, {}, kNow - 3601,
       OrgScopeRefusal{OrgScopeOutcome::CertificateInvalid, 7}, &sensing::SensingStats::org_certificate_invalid},
      {"expired", cert_for(sender, 1), scoped_interest(kNode, 1), ours, {}, kNow + 3600,
       OrgScopeRefusal{OrgScopeOutcome::CertificateInvalid, 8}, &sensing::SensingStats::org_certificate_invalid},
      {"revoked", cert_for(sender, 1, 4), scoped_interest(kNode, 1), ours,
       {{identity::FloorKey{org_of(1), sender}, 5}}, kNow, OrgScopeRefusal{OrgScopeOutcome::Revoked},
       &sensing::SensingStats::org_revoked},
      {"at its floor", cert_for(sender, 1, 5), scoped_interest(kNode, 1), ours,
       {{identity::FloorKey{org_of(1), sender}, 5}}, kNow, std::nullopt, nullptr},
      {"another audience", cert_for(sender, 1), scoped_interest(kNode, 3), ours, {}, kNow,
       OrgScopeRefusal{OrgScopeOutcome::AudienceMismatch}, &sensing::SensingStats::org_audience_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh counters for each case, so the check below sees only this case's increment.
    sensing::SensingStats stats;
    // `scoped` keeps only a pointer to this encoded block, so the block must outlive the call.
    const sensing::OwnerCertBytes block = c.cert.encode();
    const sensing::ScopedInterest scoped{.scoped = true,
                                         .node = kNode,
                                         .duration_c = Duration::from_secs(1),
                                         .duration_d = Duration::from_secs(60),
                                         .interest = c.interest,
                                         .owner_cert = &block};
    // Floors go in by pointer; the kind-3 call below passes nullptr for them.
    const auto r = validate_org_scoped_interest(scoped, kSender, sender, c.authority, &c.floors, c.now, stats);
    if (!c.refusal) {
      ASSERT_TRUE(r);
      // On success the result names the certificate's organisation, the sender's entity as subject
      // and the node the interest named.
      EXPECT_EQ(r->org, org_of(1));
      EXPECT_EQ(r->subject, sender);
      EXPECT_EQ(r->node, kNode);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.refusal);
    EXPECT_EQ((stats.*c.counter).load(), 1u);
  }
  // A kind-3 block must come from the node it names.
  sensing::SensingStats stats;
  const sensing::OwnerCertBytes block = cert_for(sender, 1).encode();
  // A kind-3 message (scoped = false) names kNode but arrives from kSender, so it is refused as
  // NodeNotSender and counted in messages_rejected, not in any organisation counter.
  const sensing::ScopedInterest kind3{.scoped = false, .node = kNode, .interest = scoped_interest(kNode, 1), .owner_cert = &block};
  const auto r = validate_org_scoped_interest(kind3, kSender, sender, ours, nullptr, kNow, stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outcome, OrgScopeOutcome::NodeNotSender);
  EXPECT_EQ(stats.messages_rejected.load(), 1u);
}

// ---- through the dispatcher ----

class OrgScopedServe : public ::testing::Test {
 protected:
  // Kit indices: C is node 0, the one asking, and S is node 1, the one serving.
  static constexpr size_t C = 0;
  static constexpr size_t S = 1;

  void SetUp() override {
    // Only S turns sensing on, with a delivery limit of 5; C just sends interests.
    kit = std::make_unique<test::MeshKit>(2, test::MeshKitOptions{.configure = [](size_t i, MeshNodeConfig& c) {
      if (i != 1) return;
      c.sensing_enabled = true;
      c.sensing_delivery_limit = 5;
    }});
    kit->connect(C, S);
    // S binds C's id to C's entity key, which is what the certificate subject is compared with.
    S_tables().identity.bindings->bind_first(kit->id(C), kit->node(C).entity_id());
    // Certificates in these tests are built around the kit clock's wall time, not kNow, so they
    // are valid when S checks them.
    now = identity::unix_seconds(kit->clock().wall());
    // S belongs to organisation 1.
    S_tables().authority.installed_authority->store(std::make_shared<const identity::NodeAuthority>(
        "/tmp/qel-org-serve", identity::NodeAuthorityConfig{1, org_of(1), cert_for(kit->node(S).entity_id(), 1, 4, now), 0},
        identity::AudienceKey{}, nullptr));
    // A revocation store with an empty floor map, so no certificate in these tests is revoked.
    S_tables().authority.installed_store->store(std::make_shared<identity::RevocationCore>(
        "/tmp/qel-org-serve-revocation.json", identity::StoreKey::identity(91, 1), identity::FloorMap{}));
    // Nodes are started only after S's tables hold the binding, the authority and the store.
    kit->start_all();
  }

  NodeTables& S_tables() { return *kit->node(S).tables(); }

  // Encodes a kind-4 interest for S's stream with `block`, sends it from C, then waits until S has
  // finished `sent` packets on the interest stream; the count is cumulative, so each wait targets
  // the running total and table reads after it see the packet's effect.
  void send_scoped(const OrgCert& block) {
    const auto m = sensing::org_interest_message(scoped_interest(kit->id(S), 1), kit->id(S), Duration::from_secs(1),
                                                 Duration::from_secs(60), block.encode());
    const auto bytes = m.encode().value();
    ASSERT_TRUE(kit->rt().block_on(kit->node(C).send_subprotocol(kit->id(S), kSensingInterestSubprotocol, bytes)));
    ++sent;
    ASSERT_TRUE(kit->completions(S).wait_packets_done(kit->id(C), kSensingInterestStream, sent));
  }
  // C's peer subscription to the stream the scoped interest names, if S has one.
  std::optional<sensing::Subscription> subscription() {
    const auto i = scoped_interest(kit->id(S), 1);
    return S_tables().sensing.table->subscriber_entry(
        sensing::SensingKey{i.name, sensing::sensing_interest_key(i), kit->id(S)},
        sensing::SensingSubscriber::peer(kit->id(C)));
  }

  std::unique_ptr<test::MeshKit> kit;
  uint64_t now = 0;
  size_t sent = 0;
};

TEST_F(OrgScopedServe, ARefusalEarnsAStrikeAndAValidInterestClearsThemAndSubscribesUnderTheAudienceKey) {
  send_scoped(cert_for(entity_of(21), 1, 4, now));  // not C's own certificate
  EXPECT_EQ(S_tables().sensing.stats->org_subject_mismatch.load(), 1u);
  // The limiter's entry for C carries the strike count a refused interest adds.
  const auto strikes = S_tables().requests.limiter->entry(kit->id(C));
  ASSERT_TRUE(strikes);
  EXPECT_EQ(strikes->count, 1u);
  EXPECT_FALSE(subscription());

  send_scoped(cert_for(kit->node(C).entity_id(), 1, 4, now));
  // Accepting an interest removes C's limiter entry entirely rather than lowering its count.
  EXPECT_FALSE(S_tables().requests.limiter->entry(kit->id(C))) << "a valid interest clears the sender's strikes";
  const auto sub = subscription();
  ASSERT_TRUE(sub);
  // The subscription is scoped by organisation 1's audience key, not left unscoped.
  EXPECT_EQ(sub->scope, sensing::org_audience_key_for(org_of(1)));
}

TEST_F(OrgScopedServe, AKind3MessageChangesNothing) {
  auto m = sensing::org_interest_message(scoped_interest(kit->id(S), 1), kit->id(S), Duration::from_secs(1),
                                         Duration::from_secs(60), cert_for(kit->node(C).entity_id(), 1, 4, now).encode());
  // The same payload sent as kind 3 naming S, from C.
  m.kind = 3;
  const auto bytes = m.encode().value();
  ASSERT_TRUE(kit->rt().block_on(kit->node(C).send_subprotocol(kit->id(S), kSensingInterestSubprotocol, bytes)));
  // Only one packet was sent in this test, so S is done once it has finished one.
  ASSERT_TRUE(kit->completions(S).wait_packets_done(kit->id(C), kSensingInterestStream, 1));
  EXPECT_FALSE(subscription());
  // Unlike the direct call above, the dispatcher drops this message with no rejection counted, no
  // strike and no subscription.
  EXPECT_EQ(S_tables().sensing.stats->messages_rejected.load(), 0u);
  EXPECT_FALSE(S_tables().requests.limiter->entry(kit->id(C)));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
