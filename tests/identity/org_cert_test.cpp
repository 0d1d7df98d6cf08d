/*
 * Tests org certificates, the owner-certificate checks built on them, and capability grants. The
 * tests pin error codes and texts, byte layouts, the order in which checks run, and the exact
 * window, skew and revocation-floor bounds. Helpers build a certificate or grant, fill every field
 * and sign it last with test key 1. Cases then change fields after signing, so each one breaks a
 * chosen set of checks. Many cases break several checks at once on purpose, so the reported error
 * shows which check runs first.
 */
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"

#include "tests/support/test_keys.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qel::identity {
// Keeps the helpers below reachable unqualified from the tests in qel::identity.
inline namespace QEL_TEST_LOCAL {

// Used both as an oversized skew and as the top of the clock, where not_after plus skew must
// saturate rather than wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
using K = OrgCertError::Kind;

using ::qel::testing::key_of;

// signed_cert's default subject fill of 2 makes its certificates name node_of(2), the node the
// owner-certificate tests verify as.
EntityId node_of(uint8_t fill) { return EntityId(key_of(fill).public_key()); }

// Copies raw bytes with no point validation, so invalid keys can be planted. A decode failure is
// recorded as a test failure, but the zero-initialised key is still returned.
OrgId raw_key(std::string_view hex) {
  OrgId k{};
  EXPECT_TRUE(wire::hex_decode_into(hex, k).ok());
  return k;
}

// Encodings that decode to points of small order, and one that is no point at all.
const OrgId kOrderTwo = raw_key("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const OrgId kIdentity = raw_key("0100000000000000000000000000000000000000000000000000000000000000");
const OrgId kNotAPoint = raw_key("0200000000000000000000000000000000000000000000000000000000000000");
// Like kNotAPoint, this is expected to be refused as an invalid org key before any signature work.
const OrgId kYIsP = raw_key("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// The signature is computed last, over every field set here, so any later change to a field
// invalidates it. The org field is never set here; config_for and the tests read it back from the
// signed certificate.
OrgCert signed_cert(uint64_t not_before, uint64_t not_after, uint32_t generation = 7, uint8_t subject = 2) {
  OrgCert c;
  c.subject = node_of(subject);
  c.not_before = not_before;
  c.not_after = not_after;
  c.generation = generation;
  c.aux = 0x0102030405060708;
  c.sign(key_of(1));
  return c;
}

// S + L: the same group element, a non-canonical scalar.
void add_group_order(std::span<uint8_t, 32> s) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Plain addition from byte 0 upward, treating index 0 as least significant. Each byte sum is at
  // most 255+255+1 = 511, so carry is 0 or 1, and any carry out of byte 31 is discarded.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s[i] + kL[i] + carry;
    s[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

// Codes 0 to 15 must round-trip through from_code with their exact text, and the next code, 16,
// must yield nothing.
TEST(OrgCertError, CodesAndTextsAreFixed) {
  // The array index is the error code, so reordering the kinds or texts breaks this table.
  const char* texts[16] = {
      "invalid wire format",
      "invalid org public key",
      "invalid signature",
      "certificate TTL is zero",
      "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS",
      "certificate validity window is zero or reversed (not_after <= not_before)",
      "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS",
      "certificate not yet valid",
      "certificate expired",
      "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE",
      "revocation bundle floors are not in canonical order",
      "grant_id zero is reserved (owner-audience sentinel)",
      "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present",
      "grant rights carry unknown bits",
      "grant rights are empty",
      "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)",
  };
  for (uint8_t code = 0; code < 16; ++code) {
    const auto e = OrgCertError::from_code(code);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), code);
    EXPECT_EQ(e->text(), texts[code]);
  }
  EXPECT_FALSE(OrgCertError::from_code(16).has_value());
}

// Expected layout: org (32) | subject (32) | not_before u64 LE | not_after u64 LE | generation u32
// LE | aux u64 LE | signature (64), which is 156 bytes in all.
TEST(OrgCert, WireFormIsFieldsInOrderLittleEndian) {
  OrgCert c;
  c.org.fill(0xa1);
  // Only the first byte is set and the rest are zero, hence "b2" followed by 62 zeros.
  c.subject = EntityId(std::array<uint8_t, 32>{0xb2});
  c.not_before = 0x1122334455667788;
  c.not_after = 0x99aabbccddeeff00;
  c.generation = 0x01020304;
  c.aux = 0x0a0b0c0d0e0f1011;
  c.signature.fill(0xcc);
  const std::string expected = wire::hex_encode(c.org) + "b2" + std::string(62, '0') + "8877665544332211" + "00ffeeddccbbaa99" + "04030201" +
                               "11100f0e0d0c0b0a" + std::string(128, 'c');
  EXPECT_EQ(wire::hex_encode(c.encode()), expected);
  // The signed message is the 15-byte label followed by the encoding without the signature: 156 -
  // 64 = 92 bytes, or 184 hex characters.
  const auto signed_message = c.signed_message();
  EXPECT_EQ(std::string(signed_message.begin(), signed_message.begin() + 15), wire::labels::kOrgCert);
  EXPECT_EQ(wire::hex_encode(std::span(signed_message).subspan(15)), expected.substr(0, 184));

  const auto decoded = OrgCert::decode(c.encode());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, c);
  // Empty, one byte short and one byte long: decoding accepts only the exact 156-byte length.
  for (const std::size_t len : {0, 155, 157}) {
    std::vector<uint8_t> bytes(len, 0);
    auto r = OrgCert::decode(bytes);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().kind, K::InvalidWireFormat);
  }
}

// The cases together fix the order: window first, then key decoding, then signature. A small-order
// key still decodes as a point, so it is refused in the signature step. A non-canonical S is
// refused even though it names the same group element.
TEST(VerifyOrgCert, ChecksWindowThenKeyThenSignature) {
  // The window length limit is inclusive: not_after - not_before == MAX_ORG_CERT_TTL_SECS passes.
  EXPECT_TRUE(verify_org_cert(signed_cert(1000, 1000 + MAX_ORG_CERT_TTL_SECS)).ok());
  struct Case {
    const char* name;
    OrgCert cert;
    K expected;
  };
  OrgCert too_long = signed_cert(1000, 1000 + MAX_ORG_CERT_TTL_SECS + 1);
  OrgCert equal = signed_cert(5, 5);
  // If the signature were checked first, this case would report InvalidSignature instead of
  // WindowReversed.
  equal.signature.fill(0);  // reported before any signature work
  OrgCert reversed = signed_cert(6, 5);
  OrgCert bad_key = signed_cert(0, 10);
  bad_key.org = kNotAPoint;
  OrgCert y_is_p = signed_cert(0, 10);
  y_is_p.org = kYIsP;
  OrgCert small_order = signed_cert(0, 10);
  small_order.org = kOrderTwo;
  OrgCert identity_key = signed_cert(0, 10);
  identity_key.org = kIdentity;
  identity_key.signature = {};
  identity_key.signature[0] = 1;  // R = identity, S = 0: passes the bare group equation for any message
  OrgCert non_canonical_s = signed_cert(0, 10);
  // Bytes 32..63 of the signature hold S; R is left untouched.
  add_group_order(std::span<uint8_t, 32>(non_canonical_s.signature.data() + 32, 32));
  OrgCert tampered = signed_cert(0, 10);
  // One flipped bit leaves the certificate well formed, so only the signature check can catch it,
  // which shows aux is covered by the signature.
  tampered.aux ^= 1;
  const Case cases[] = {
      {"ttl+1", too_long, K::TtlTooLong},
      {"equal", equal, K::WindowReversed},
      {"reversed", reversed, K::WindowReversed},
      {"not a point", bad_key, K::InvalidOrgKey},
      {"y = p", y_is_p, K::InvalidOrgKey},
      {"small-order key", small_order, K::InvalidSignature},
      {"identity key", identity_key, K::InvalidSignature},
      {"S + L", non_canonical_s, K::InvalidSignature},
      {"aux changed", tampered, K::InvalidSignature},
  };
  for (const Case& c : cases) {
    auto r = verify_org_cert(c.cert);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name;
  }
}

// Version 1 and the certificate's own org, so neither the version check nor the org check can
// fail. Skew defaults to 0.
NodeAuthorityConfig config_for(const OrgCert& cert, uint64_t skew = 0) {
  return NodeAuthorityConfig{1, cert.org, cert, skew};
}

// The cases pin the bounds: a certificate is valid when not_before - skew <= now < not_after +
// skew. A skew of 300 is accepted, while 301 and kMax are refused before any time comparison.
TEST(VerifyOwnerCert, ValidityWindowAndSkewBoundaries) {
  const EntityId node = node_of(2);
  const OrgCert cert = signed_cert(10'000, 20'000);
  struct Case {
    uint64_t skew;
    uint64_t now;
    std::optional<K> expected;
  };
  const Case cases[] = {
      {0, 10'000, std::nullopt},          {0, 9'999, K::NotYetValid},       {0, 19'999, std::nullopt},
      {0, 20'000, K::Expired},            {300, 9'700, std::nullopt},       {300, 9'699, K::NotYetValid},
      {300, 20'299, std::nullopt},        {300, 20'300, K::Expired},        {301, 15'000, K::SkewTooLarge},
      {kMax, 15'000, K::SkewTooLarge},
  };
  for (const Case& c : cases) {
    auto r = verify_owner_cert(config_for(cert, c.skew), node, nullptr, c.now);
    if (!c.expected) {
      EXPECT_TRUE(r.ok()) << c.skew << " " << c.now << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.skew << " " << c.now;
    // Failures inside the certificate are wrapped in certificate_invalid rather than returned
    // bare.
    EXPECT_EQ(r.error(), NodeAuthorityError::certificate_invalid(OrgCertError{*c.expected}));
  }
  // A not_before below the skew never makes the certificate "not yet valid"; not_after + skew
  // saturates at the largest u64.
  EXPECT_TRUE(verify_owner_cert(config_for(signed_cert(100, 200), 300), node, nullptr, 0).ok());
  // With skew 300, not_after + skew would pass kMax. It saturates instead, so kMax - 1 is still
  // inside and kMax, the exclusive bound, is expired.
  const OrgCert late = signed_cert(kMax - 1000, kMax - 10);
  EXPECT_TRUE(verify_owner_cert(config_for(late, 300), node, nullptr, kMax - 1).ok());
  EXPECT_EQ(verify_owner_cert(config_for(late, 300), node, nullptr, kMax).error(),
            NodeAuthorityError::certificate_invalid(OrgCertError{K::Expired}));
  // The full window: exactly the TTL limit passes, one more second is refused.
  EXPECT_TRUE(verify_owner_cert(config_for(signed_cert(0, MAX_ORG_CERT_TTL_SECS)), node, nullptr, 5).ok());
  // The window is checked even though now = 5 lies inside it.
  EXPECT_EQ(verify_owner_cert(config_for(signed_cert(0, MAX_ORG_CERT_TTL_SECS + 1)), node, nullptr, 5).error(),
            NodeAuthorityError::certificate_invalid(OrgCertError{K::TtlTooLong}));
}

// Each configuration fixes one more check than the last. The order shown is version, declared org,
// subject, then certificate verification (signature included), all before the skew and time
// checks.
TEST(VerifyOwnerCert, ChecksInOrderAndReportsTheFirstFailure) {
  const EntityId node = node_of(2);
  const OrgCert cert = signed_cert(0, 100, 7);
  OrgId other_org{};
  other_org.fill(9);

  NodeAuthorityConfig everything_wrong{2, other_org, signed_cert(0, 100, 7, 3), 0};
  auto r = verify_owner_cert(everything_wrong, node, nullptr, 50);
  // With version, org and subject all wrong, only the version is reported.
  EXPECT_EQ(r.error(), NodeAuthorityError::unsupported_version("owner-membership.json", 2));
  EXPECT_EQ(r.error().text(), "authority file owner-membership.json has unsupported version 2");

  NodeAuthorityConfig wrong_org{1, other_org, signed_cert(0, 100, 7, 3), 0};
  r = verify_owner_cert(wrong_org, node, nullptr, 50);
  EXPECT_EQ(r.error().text(), "owner-membership.json declares org " + wire::hex_encode(other_org) +
                                  " but its certificate was issued by " + wire::hex_encode(cert.org));

  OrgCert unsigned_other_subject = signed_cert(0, 100, 7, 3);
  unsigned_other_subject.signature = {};
  // The zeroed signature is never reached, because the subject check runs first.
  r = verify_owner_cert(config_for(unsigned_other_subject), node, nullptr, 50);
  EXPECT_EQ(r.error(), NodeAuthorityError::subject_mismatch(node_of(3), node));
  EXPECT_EQ(r.error().text(), "owner certificate names " + node_of(3).short_hex() + ", but this node is " +
                                  node.short_hex());

  OrgCert expired_and_unsigned = signed_cert(0, 10, 7);
  expired_and_unsigned.signature = {};
  // Skew 301 is too large and the certificate expired at 10, yet the missing signature is what
  // gets reported.
  r = verify_owner_cert(config_for(expired_and_unsigned, 301), node, nullptr, 50);
  EXPECT_EQ(r.error().text(), "owner certificate invalid: invalid signature");
}

// The check passes when generation >= floor for the (cert org, this node) key. Floors for other
// members are ignored, and a null map skips the check entirely.
TEST(VerifyOwnerCert, HonoursTheRevocationFloorOfItsOrgAndSubject) {
  const EntityId node = node_of(2);
  const OrgCert cert = signed_cert(0, 100, 7);
  const auto with_floor = [&](uint32_t floor) { return FloorMap{{FloorKey{cert.org, node}, floor}}; };
  FloorMap equal = with_floor(7), above = with_floor(8);
  FloorMap other_member{{FloorKey{cert.org, node_of(5)}, 100}};
  EXPECT_TRUE(verify_owner_cert(config_for(cert), node, &equal, 50).ok());
  EXPECT_TRUE(verify_owner_cert(config_for(cert), node, &other_member, 50).ok());
  EXPECT_TRUE(verify_owner_cert(config_for(cert), node, nullptr, 50).ok());
  auto r = verify_owner_cert(config_for(cert), node, &above, 50);
  EXPECT_EQ(r.error(), NodeAuthorityError::below_revocation_floor(7, 8));
  EXPECT_EQ(r.error().text(), "owner certificate generation 7 is below the persisted revocation floor 8");
}

// Target kind Node with key bytes 0x44. The binding, when present, has 0x55 as its first byte and
// zeros after it. The window starts at 500. Signing with key 1 records its public key as the
// issuer, as the layout test shows.
CapabilityGrant signed_grant(uint32_t rights, bool binding, uint64_t window = 1000) {
  CapabilityGrant g;
  g.grant_id.fill(0x11);
  g.grantee_org.fill(0x22);
  g.capability_commitment.fill(0x33);
  g.rights = rights;
  g.target = GrantTarget{GrantTarget::Kind::Node, {}};
  g.target.key.fill(0x44);
  if (binding) g.discovery_binding = std::array<uint8_t, 64>{0x55};
  g.not_before = 500;
  g.not_after = 500 + window;
  g.aux = 9;
  g.sign(key_of(1));
  return g;
}

// The 281-byte layout: label (27), grant_id, issuer, grantee and commitment (32 each, at offsets
// 27/59/91/123), rights u32 LE at 155, target kind at 159, target key at 160, a binding flag at
// 192, 64 binding bytes at 193, then not_before, not_after and aux as u64 LE at 257. The last line
// checks 500, 1500 and 9.
TEST(CapabilityGrant, SigningBytesLayout) {
  CapabilityGrant g = signed_grant(1, true);
  const auto bytes = g.signing_bytes();
  ASSERT_EQ(bytes.size(), 281u);
  const auto hex_at = [&](std::size_t off, std::size_t len) {
    return wire::hex_encode(std::span<const uint8_t>(bytes).subspan(off, len));
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 27), wire::labels::kCapabilityGrant);
  EXPECT_EQ(hex_at(27, 32), std::string(64, '1'));
  EXPECT_EQ(hex_at(59, 32), wire::hex_encode(key_of(1).public_key()));
  EXPECT_EQ(hex_at(91, 32), std::string(64, '2'));
  EXPECT_EQ(hex_at(123, 32), std::string(64, '3'));
  EXPECT_EQ(hex_at(155, 4), "01000000");
  EXPECT_EQ(hex_at(159, 1), "01");
  EXPECT_EQ(hex_at(160, 32), std::string(64, '4'));
  // The binding flag 0x01 followed by the binding's first byte.
  EXPECT_EQ(hex_at(192, 2), "0155");
  EXPECT_EQ(hex_at(194, 63), std::string(126, '0'));
  EXPECT_EQ(hex_at(257, 24), "f401000000000000" "dc05000000000000" "0900000000000000");

  g.discovery_binding.reset();
  g.target.kind = GrantTarget::Kind::AnyNodeOwnedBy;
  const auto without = g.signing_bytes();
  // The kind byte for AnyNodeOwnedBy is 2, where Node is 1. With no binding, the flag and the
  // first binding byte are both zero.
  EXPECT_EQ(without[159], 2);
  EXPECT_EQ(without[192], 0);
  EXPECT_EQ(without[193], 0);
}

TEST(CapabilityGrant, ValidatesInOrder) {
  // Together these accepted and refused cases show that rights value 1 acts as DISCOVER: a binding
  // is required exactly when that bit is set, and value 2 takes none.
  EXPECT_TRUE(signed_grant(1, true, MAX_GRANT_WINDOW_SECS).validate().ok());
  EXPECT_TRUE(signed_grant(3, true).validate().ok());
  EXPECT_TRUE(signed_grant(2, false).validate().ok());
  CapabilityGrant any_issuer = signed_grant(2, false);
  any_issuer.target = GrantTarget{GrantTarget::Kind::AnyNodeOwnedBy, key_of(1).public_key()};
  // Re-signed so that the signature covers the changed target. AnyNodeOwnedBy is accepted only
  // when its key is the issuer's.
  any_issuer.sign(key_of(1));
  EXPECT_TRUE(any_issuer.validate().ok());

  struct Case {
    const char* name;
    CapabilityGrant grant;
    K expected;
  };
  std::vector<Case> cases;
  cases.push_back({"window+1", signed_grant(1, true, MAX_GRANT_WINDOW_SECS + 1), K::TtlTooLong});
  CapabilityGrant zero_reversed = signed_grant(1, true, 0);
  // Not re-signed. The zero-length window is reported before both the zero id and the signature.
  zero_reversed.grant_id = {};
  cases.push_back({"zero id, reversed", zero_reversed, K::WindowReversed});
  CapabilityGrant zero_id = signed_grant(1, true);
  zero_id.grant_id = {};
  // Re-signed, so the zero id is the only fault.
  zero_id.sign(key_of(1));
  cases.push_back({"zero id", zero_id, K::ZeroGrantId});
  // No binding, so the discovery rule cannot fail first.
  cases.push_back({"rights 0", signed_grant(0, false), K::EmptyRights});
  cases.push_back({"rights 4", signed_grant(4, false), K::UnknownRights});
  cases.push_back({"rights 2 + binding", signed_grant(2, true), K::DiscoverBindingMismatch});
  cases.push_back({"rights 1 no binding", signed_grant(1, false), K::DiscoverBindingMismatch});
  CapabilityGrant any_other = signed_grant(2, false);
  any_other.target = GrantTarget{GrantTarget::Kind::AnyNodeOwnedBy, {}};
  any_other.target.key.fill(0x77);
  // Refused before any signature check, as the zeroed signature shows.
  any_other.signature = {};  // refused before any signature check
  cases.push_back({"any node of another org", any_other, K::AnyNodeOwnedByNotIssuer});
  CapabilityGrant bad_issuer = signed_grant(1, true);
  // The signature stays valid for the old issuer, but key decoding fails first.
  bad_issuer.issuer_org = kNotAPoint;
  cases.push_back({"issuer not a point", bad_issuer, K::InvalidOrgKey});
  CapabilityGrant small_issuer = signed_grant(1, true);
  small_issuer.issuer_org = kOrderTwo;
  cases.push_back({"small-order issuer", small_issuer, K::InvalidSignature});
  CapabilityGrant tampered = signed_grant(1, true);
  tampered.capability_commitment[0] ^= 1;
  cases.push_back({"commitment changed", tampered, K::InvalidSignature});
  CapabilityGrant high_s = signed_grant(1, true);
  add_group_order(std::span<uint8_t, 32>(high_s.signature.data() + 32, 32));
  cases.push_back({"S + L", high_s, K::InvalidSignature});

  for (const Case& c : cases) {
    auto r = c.grant.validate();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace qel::identity
