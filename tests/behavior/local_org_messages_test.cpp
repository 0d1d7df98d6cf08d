// The node's own organisation capability messages: none without a certificate or an authority,
// one owner-audience message for every `OwnerAudience` service, one message per applicable grant
// in key order, the grant filters, the expiry rule, and every message accepted by a receiver's
// handler.
#include "src/adapter/qel/behavior/local_org_messages.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using ::qel::testing::key_of;
using identity::EntityKeypair;

// Seconds. The certificate and grant windows below are built around this instant.
constexpr uint64_t kNow = 1'700'000'000;

using ::qel::wire::testing::filled;

// Sender is the node that builds its own messages. Its org_key signs both its certificate and its
// grants. The authority is installed in the shared state that inputs() hands over, so
// build_local_org_messages finds it there.
struct Sender {
  wire::Ed25519SigningKey org_key = key_of(0x22);
  EntityKeypair keypair = EntityKeypair::from_signing_key(key_of(0x11));
  std::shared_ptr<OrgCapabilityState> state = std::make_shared<OrgCapabilityState>();
  std::shared_ptr<OrgCapabilityAuthority> authority = std::make_shared<OrgCapabilityAuthority>();
  // The receiving side's organisation. Grants name its public key as grantee_org.
  wire::Ed25519SigningKey receiver_org = key_of(0x55);

  Sender() {
    authority->org = org_key.public_key();
    authority->owner_audience = filled(0xA0);
    authority->owner_key = wire::Secret<32>(filled(0x0B));
    authority->own_subject = keypair.entity_id();
    // A 30 s tolerance. In GrantFilters a grant that starts 31 s after now is refused.
    authority->skew_secs = 30;
    state->authority = authority;
  }

  // By default the window runs from an hour before kNow to a year after it. Passing not_after lets
  // the expiry test shorten the certificate.
  identity::OrgCert cert(uint64_t not_after = kNow + 365 * 86400) const {
    identity::OrgCert c;
    c.subject = keypair.entity_id();
    c.not_before = kNow - 3600;
    c.not_after = not_after;
    c.generation = 1;
    c.sign(org_key);
    return c;
  }

  // A grant of this node's organisation for `service`, to holders in the receiver's organisation.
  GrantedAudience grant(uint8_t id, const std::string& service) const {
    GrantedAudience ga;
    // The audience is filled from id + 1, the key from id + 2 and the grant id from id itself, so
    // grants built with different ids differ in all three.
    ga.audience = filled(static_cast<uint8_t>(id + 1));
    ga.key = filled(static_cast<uint8_t>(id + 2));
    identity::CapabilityGrant& g = ga.grant;
    g.grant_id = filled(id);
    g.grantee_org = receiver_org.public_key();
    g.capability_commitment = capability_digest(service_tag_text(service));
    g.rights = identity::kRightDiscover;
    g.target = {identity::GrantTarget::Kind::Node, keypair.entity_id().bytes()};
    // The 64-byte discovery_binding holds the audience id in its first 32 bytes and
    // audience_commitment(key) in its last 32. In the handler tests, a flipped binding byte or a
    // changed key is rejected.
    std::array<uint8_t, 64> binding{};
    std::copy(ga.audience.begin(), ga.audience.end(), binding.begin());
    const Bytes32 c = audience_commitment(ga.key);
    std::copy(c.begin(), c.end(), binding.begin() + 32);
    g.discovery_binding = binding;
    g.not_before = kNow - 1000;
    g.not_after = kNow + 86400;
    // The grant is signed after every field is set. Any later edit needs a new sign call, or the
    // grant stops verifying, as the "unsigned edit" case shows.
    g.sign(org_key);
    return ga;
  }

  // Version 9 and ttl 300 let the owner-message test check sequence 9 and expires_at kNow + 300.
  // The inputs share the sender's state pointer, so grants added later are seen.
  LocalOrgInputs inputs(std::vector<std::string> owner, std::vector<std::string> granted) const {
    LocalOrgInputs in;
    in.keypair = &keypair;
    in.cert = cert();
    in.state = state;
    in.owner_services = std::move(owner);
    in.grant_services = std::move(granted);
    in.version = 9;
    in.ttl_secs = 300;
    in.now = kNow;
    return in;
  }
};

// A receiving node: of the sender's organisation (owner audience), or holding the sender's grants.
struct Receiver {
  // A receiver holds its own store, stats and state snapshot. The state passed to the handler
  // comes from its source callback.
  std::shared_ptr<OrgCapabilityState> state = std::make_shared<OrgCapabilityState>();
  OrgCapabilityStore store;
  OrgCapabilityStats stats;

  // The receiver copies the sender's owner audience and key, so an owner-audience message opens
  // for it. It also copies the sender's grant table, so a granted message finds its grant.
  // own_subject is a separate entity, which keeps the receiver distinct from the announcer.
  explicit Receiver(const identity::OrgId& org, const Sender& s) {
    auto a = std::make_shared<OrgCapabilityAuthority>();
    a->org = org;
    a->owner_audience = s.authority->owner_audience;
    a->owner_key = s.authority->owner_key;
    a->own_subject = identity::EntityId(filled(0x99));
    a->skew_secs = 30;
    state->authority = a;
    state->grants = s.state->grants;
  }
  // Applies the message; the row's digests, or nothing when it was not stored.
  std::optional<std::vector<CapabilityDigest>> apply(const std::vector<uint8_t>& message) {
    auto record = OrgScopedAnnouncement::decode(message);
    // A message that is undecodable or badly signed never reaches the handler.
    if (!record || !record->verify_signature()) return std::nullopt;
    // The listing callback answers false for every name.
    const OrgCapabilitySource source{[this] { return std::shared_ptr<const OrgCapabilityState>(state); },
                                     [](const std::string&) { return false; }};
    handle_org_capability_announcement(source, store, stats, *record, 1, kNow);
    // A zero grant id marks an owner-audience message, whose row is scoped by owner_org. A granted
    // row is scoped by its grant id instead. Rebuilding the key this way means a failed lookup
    // shows the handler stored nothing.
    const uint8_t kind = record->grant_id == GrantId{} ? kOwnerRowKind : kGrantedRowKind;
    const Bytes32 scope = kind == kOwnerRowKind ? record->owner_org : record->grant_id;
    // row_locked is called with the store mutex held, and the digests are copied out before the
    // lock is released.
    std::lock_guard lock(store.mutex());
    const OrgCapabilityRow* row = store.row_locked(org_row_key(kind, scope, record->audience, record->signer.bytes()));
    if (!row) return std::nullopt;
    return row->digests;
  }
};

// The expected digests are sorted, the order in which the stored rows hold them, so the input
// order of the services does not matter.
std::vector<CapabilityDigest> digests(std::vector<std::string> services) {
  std::vector<CapabilityDigest> out;
  for (const auto& s : services) out.push_back(capability_digest(service_tag_text(s)));
  std::sort(out.begin(), out.end());
  return out;
}

// The state is seeded with one grant, so the last call, which has both a certificate and an
// authority, yields two messages: one owner message for "a" and one grant message for "s".
TEST(LocalOrgMessages, NothingWithoutACertificateOrAnAuthority) {
  Sender s;
  LocalOrgInputs in = s.inputs({"a"}, {"s"});
  s.state->grants[filled(0x10)] = s.grant(0x10, "s");
  // Without the node's certificate, nothing is built even though the authority and the grant
  // exist.
  in.cert.reset();
  EXPECT_TRUE(build_local_org_messages(in).messages.empty());
  in = s.inputs({"a"}, {"s"});
  // A fresh state has neither an authority nor grants.
  in.state = std::make_shared<OrgCapabilityState>();
  EXPECT_TRUE(build_local_org_messages(in).messages.empty());
  in = s.inputs({"a"}, {"s"});
  EXPECT_EQ(build_local_org_messages(in).messages.size(), 2u);
}

TEST(LocalOrgMessages, OwnerAudienceServicesShareOneMessageThatAMemberStores) {
  Sender s;
  // Only owner services are given and no grant service.
  const LocalOrgMessages out = build_local_org_messages(s.inputs({"a", "b"}, {}));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.authority, s.authority);
  EXPECT_EQ(out.grants, nullptr) << "no grant service: the grant table was not read";
  const auto record = OrgScopedAnnouncement::decode(out.messages[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->grant_id, GrantId{});
  EXPECT_EQ(record->audience, s.authority->owner_audience);
  EXPECT_EQ(record->sequence, 9u);
  // The owner message expires at now + ttl: 1,700,000,000 + 300.
  EXPECT_EQ(record->expires_at, kNow + 300);
  // The member is a receiver in the sender's own organisation, holding the same owner audience and
  // key.
  Receiver member(s.org_key.public_key(), s);
  EXPECT_EQ(member.apply(out.messages[0]), digests({"a", "b"}));
  EXPECT_EQ(member.stats.of(OrgCapabilityOutcome::Inserted), 1u);
}

TEST(LocalOrgMessages, OneMessagePerApplicableGrantInKeyOrderEachStoredByItsHolder) {
  Sender s;
  // The grants are inserted as 0x20 before 0x10, but the messages come out 0x10 first because they
  // follow the grant table's key order. Grant 0x30 is for "other", which is not among the node's
  // services, and service "t" has no grant, so two messages remain.
  s.state->grants[filled(0x20)] = s.grant(0x20, "s");
  s.state->grants[filled(0x10)] = s.grant(0x10, "s");
  s.state->grants[filled(0x30)] = s.grant(0x30, "other");  // names no service of this node
  const LocalOrgMessages out = build_local_org_messages(s.inputs({}, {"s", "t"}));
  ASSERT_EQ(out.messages.size(), 2u);
  // With only grant services, the grant state that was read is returned and the authority pointer
  // stays null.
  EXPECT_EQ(out.grants, s.state);
  EXPECT_EQ(out.authority, nullptr);
  // The holder is a receiver in the grantee organisation, with a copy of the same grants.
  Receiver holder(s.receiver_org.public_key(), s);
  for (size_t i = 0; i < 2; ++i) {
    const auto record = OrgScopedAnnouncement::decode(out.messages[i]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->grant_id, filled(i == 0 ? 0x10 : 0x20));
    EXPECT_EQ(holder.apply(out.messages[i]), digests({"s"})) << i;
  }
  EXPECT_EQ(holder.stats.of(OrgCapabilityOutcome::Inserted), 2u);
}

// Each case starts from a valid grant and changes one thing. Where it re-signs, it uses
// key_of(0x22), the same key as the sender's org_key, so only the edited field is wrong. Each case
// must then produce no message.
TEST(LocalOrgMessages, GrantFilters) {
  struct Case {
    const char* name;
    std::function<void(GrantedAudience&, const Sender&)> edit;
  };
  const std::vector<Case> cases = {
      {"another organisation issued it",
       [](GrantedAudience& g, const Sender&) { g.grant.sign(key_of(0x66)); }},
      {"targets another node",
       [](GrantedAudience& g, const Sender&) {
         g.grant.target.key = filled(0x42);
         g.grant.sign(key_of(0x22));
       }},
      {"digest of no service",
       [](GrantedAudience& g, const Sender&) {
         g.grant.capability_commitment = capability_digest("qrpc:nobody");
         g.grant.sign(key_of(0x22));
       }},
      {"zero grant id",
       [](GrantedAudience& g, const Sender&) {
         g.grant.grant_id = GrantId{};
         g.grant.sign(key_of(0x22));
       }},
      {"not yet valid beyond the skew",
       [](GrantedAudience& g, const Sender&) {
         // kNow + 31 is one second past the sender's 30 s skew.
         g.grant.not_before = kNow + 31;
         g.grant.not_after = kNow + 86400;
         g.grant.sign(key_of(0x22));
       }},
      {"expired",
       [](GrantedAudience& g, const Sender&) {
         g.grant.not_before = kNow - 1000;
         // A not_after equal to now already counts as expired.
         g.grant.not_after = kNow;
         g.grant.sign(key_of(0x22));
       }},
      {"unsigned edit",
       [](GrantedAudience& g, const Sender&) { g.grant.not_after += 1; }},
  };
  for (const Case& c : cases) {
    Sender s;
    GrantedAudience g = s.grant(0x10, "s");
    c.edit(g, s);
    s.state->grants[filled(0x10)] = g;
    EXPECT_TRUE(build_local_org_messages(s.inputs({}, {"s"})).messages.empty()) << c.name;
  }
  // An organisation target naming the issuer applies to every node of the organisation.
  Sender s;
  GrantedAudience g = s.grant(0x10, "s");
  // AnyNodeOwnedBy with the sender's own organisation key covers this node without naming it.
  g.grant.target = {identity::GrantTarget::Kind::AnyNodeOwnedBy, s.org_key.public_key()};
  g.grant.sign(s.org_key);
  s.state->grants[filled(0x10)] = g;
  EXPECT_EQ(build_local_org_messages(s.inputs({}, {"s"})).messages.size(), 1u);
  // A skew above 300 s makes no grant message at all.
  s.authority->skew_secs = 301;
  EXPECT_TRUE(build_local_org_messages(s.inputs({}, {"s"})).messages.empty());
}

// A grant message expires at the earliest of now + ttl, the grant's not_after and the
// certificate's not_after. When that bound is now, no message is built.
TEST(LocalOrgMessages, AGrantMessageExpiresAtTheEarliestBound) {
  Sender s;
  GrantedAudience g = s.grant(0x10, "s");
  g.grant.not_after = kNow + 60;
  g.grant.sign(s.org_key);
  s.state->grants[filled(0x10)] = g;
  LocalOrgInputs in = s.inputs({}, {"s"});
  // Returns 0 when no message is built, so an expiry of 0 means there was no message.
  auto expiry_of = [&] {
    const LocalOrgMessages out = build_local_org_messages(in);
    return out.messages.empty() ? 0 : OrgScopedAnnouncement::decode(out.messages[0])->expires_at;
  };
  EXPECT_EQ(expiry_of(), kNow + 60) << "the grant's not_after";
  in.ttl_secs = 10;
  EXPECT_EQ(expiry_of(), kNow + 10) << "now + ttl";
  in.ttl_secs = 300;
  in.cert = s.cert(kNow + 20);
  EXPECT_EQ(expiry_of(), kNow + 20) << "the certificate's not_after";
  // A ttl of 0 gives now + 0 = kNow, so the message would expire immediately and is not built.
  in.ttl_secs = 0;
  EXPECT_EQ(expiry_of(), 0u) << "expiring now: no message";
  in = s.inputs({"a"}, {});
  // kNow + UINT64_MAX would overflow. The owner message clamps the sum to UINT64_MAX rather than
  // wrapping, and the certificate's year-long not_after does not lower it.
  in.ttl_secs = UINT64_MAX;
  EXPECT_EQ(expiry_of(), UINT64_MAX) << "the owner message's now + ttl saturates";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
