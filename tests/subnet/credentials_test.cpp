/*
 * Tests the credential-set codec and the verification that turns a set into an admitted
 * credential. A set is either direct (type byte 1 and a 198-byte grant) or delegated (type byte 2,
 * a 158-byte issuer grant, then the grant); fixed vectors pin both layouts, the signed messages
 * and the order in which the decoder refuses bad fields. A fixture world with one authority, its
 * root key, a delegated issuer and a floor table then drives verify_credential_set through
 * authority, subject, epoch, signature, lifetime, skew, scope, attenuation and floor checks. The
 * file ends with presentation signing and the search for an admission that a subject floor
 * revokes.
 */
#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/presentation.hpp"

#include "tests/subnet/fixtures.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;
using R = SubnetRejectReason;

const AuthorityId kAuth = bytes32(0xA1);
const SubjectKey kSubject = bytes32(0x5E);
constexpr uint32_t kEpoch = 7;
// Base time; every fixture window is built relative to it.
constexpr uint64_t kT0 = 1'700'000'000;
constexpr uint64_t kDay = 86'400;
// Thirty days in seconds, the default upper bound on a window's width per the lifetime tests.
constexpr uint64_t kThirtyDays = 2'592'000;
const SubnetId k10 = SubnetId::from_levels(10);
const SubnetId k10_20 = SubnetId::from_levels(10, 20);

// Unsigned fixed vectors: grant (authority a1.., subnet 10.20, epoch 7, issuer b2.., subject 5e..,
// rights 3, generation 4, window 100..200, serial 0x0102030405060708, signature c3..) and issuer
// grant (scope 10, issuer subject d4.., rights 7, generation 2, window 50..300).
const std::string kGrantHex = "01" + rep("a1", 32) + "0000140a" + "07000000" + rep("b2", 32) + rep("5e", 32) + "03" +
                              "04000000" + "6400000000000000" + "c800000000000000" + "0807060504030201" +
                              rep("c3", 64);
// 158 bytes: version, authority, scope 33..36, epoch 37..40, issuer subject 41..72, rights at 73,
// generation 74..77, not_before 78..85, not_after 86..93, then the signature from 94.
const std::string kIssuerGrantHex = "01" + rep("a1", 32) + "0000000a" + "07000000" + rep("d4", 32) + "07" +
                                    "02000000" + "3200000000000000" + "2c01000000000000" + rep("c3", 64);

// Matches kGrantHex, whose 198 bytes are version, authority 1..32, subnet 33..36, epoch 37..40,
// issuer 41..72, subject 73..104, rights at 105, generation 106..109, not_before 110..117,
// not_after 118..125, serial 126..133 and the signature from 134.
SubnetGrant vector_grant() {
  SubnetGrant g;
  g.authority_id = kAuth;
  g.subnet = k10_20;
  g.topology_epoch = kEpoch;
  g.issuer = bytes32(0xB2);
  g.subject = kSubject;
  g.rights = 3;
  g.generation = 4;
  g.not_before = 100;
  g.not_after = 200;
  g.serial = 0x0102030405060708ull;
  g.signature.fill(0xC3);
  return g;
}

IssuerGrant vector_issuer_grant() {
  IssuerGrant g;
  g.authority_id = kAuth;
  g.scope = k10;
  g.topology_epoch = kEpoch;
  g.issuer_subject = bytes32(0xD4);
  g.rights = 7;
  g.generation = 2;
  g.not_before = 50;
  g.not_after = 300;
  g.signature.fill(0xC3);
  return g;
}

TEST(CredentialSetCodec, FixedVectors) {
  const auto grant_bytes = unhex(kGrantHex);
  const auto issuer_bytes = unhex(kIssuerGrantHex);
  ASSERT_EQ(grant_bytes.size(), kSubnetGrantLen);
  ASSERT_EQ(issuer_bytes.size(), kIssuerGrantLen);
  const auto encoded_grant = vector_grant().encode();
  EXPECT_EQ(std::vector<uint8_t>(encoded_grant.begin(), encoded_grant.end()), grant_bytes);

  // Type byte 1 then the grant: 1 + 198 = 199 bytes.
  std::vector<uint8_t> direct{1};
  direct.insert(direct.end(), grant_bytes.begin(), grant_bytes.end());
  // Type byte 2, the issuer grant, then the grant: 1 + 158 + 198 = 357 bytes.
  std::vector<uint8_t> delegated{2};
  delegated.insert(delegated.end(), issuer_bytes.begin(), issuer_bytes.end());
  delegated.insert(delegated.end(), grant_bytes.begin(), grant_bytes.end());
  ASSERT_EQ(direct.size(), 199u);
  ASSERT_EQ(delegated.size(), 357u);

  const auto d = decode_subnet_admission_message(direct);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (CredentialSet{std::nullopt, vector_grant()}));
  EXPECT_EQ(encode_subnet_admission_message(*d), direct);
  const auto g = decode_subnet_admission_message(delegated);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, (CredentialSet{vector_issuer_grant(), vector_grant()}));
  EXPECT_TRUE(g->delegated());
  EXPECT_EQ(encode_subnet_admission_message(*g), delegated);

  // Signed bytes: label, then everything before the signature.
  const auto grant_msg = vector_grant().signed_message();
  // 153 = a 19-byte label + the 134 grant bytes before the signature, so the grant body starts at
  // offset 19.
  EXPECT_EQ(grant_msg.size(), 153u);
  EXPECT_TRUE(std::equal(wire::labels::kSubnetGrant.begin(), wire::labels::kSubnetGrant.end(), grant_msg.begin()));
  EXPECT_TRUE(std::equal(grant_bytes.begin(), grant_bytes.begin() + 134, grant_msg.begin() + 19));
  const auto issuer_msg = vector_issuer_grant().signed_message();
  // 120 = a 26-byte label + the 94 issuer-grant bytes before its signature.
  EXPECT_EQ(issuer_msg.size(), 120u);
  EXPECT_TRUE(std::equal(issuer_bytes.begin(), issuer_bytes.begin() + 94, issuer_msg.begin() + 26));
}

std::vector<uint8_t> direct_bytes() {
  return encode_subnet_admission_message(CredentialSet{std::nullopt, vector_grant()});
}
std::vector<uint8_t> delegated_bytes() {
  return encode_subnet_admission_message(CredentialSet{vector_issuer_grant(), vector_grant()});
}
// Takes the vector by value, so each case mutates its own copy.
std::vector<uint8_t> set_byte(std::vector<uint8_t> b, std::size_t off, uint8_t v) {
  b[off] = v;
  return b;
}

TEST(CredentialSetCodec, DecoderRefusalsInOrder) {
  // Offsets inside the message: direct grant at 1; delegated issuer grant at 1, grant at 159.
  const std::size_t g1 = 1, ig = 1, g2 = 159;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    R want;
  };
  auto resized = [](std::vector<uint8_t> b, std::size_t n) { b.resize(n, 0); return b; };
  // Grant offsets: rights 105, not_before 110, not_after 118; issuer grant offsets: rights 73,
  // not_before 78. For example, ig + 79 sets the second byte of the issuer's not_before to 2,
  // giving 50 + 512 = 562 past not_after 300, and g2 + 110 makes the grant's not_before 255, past
  // 200. Cases that break two fields show that version is checked before rights.
  const Case cases[] = {
      {"empty", {}, R::invalid_format},
      {"type 0", set_byte(direct_bytes(), 0, 0), R::invalid_format},
      {"type 3", set_byte(direct_bytes(), 0, 3), R::invalid_format},
      {"direct of 198", resized(direct_bytes(), 198), R::invalid_format},
      {"direct of 200", resized(direct_bytes(), 200), R::invalid_format},
      {"delegated of 356", resized(delegated_bytes(), 356), R::invalid_format},
      {"delegated of 358", resized(delegated_bytes(), 358), R::invalid_format},
      {"direct in 357 bytes", set_byte(delegated_bytes(), 0, 1), R::invalid_format},
      {"grant version 2", set_byte(direct_bytes(), g1, 2), R::invalid_format},
      {"grant rights 0", set_byte(direct_bytes(), g1 + 105, 0), R::invalid_rights},
      {"grant rights 8", set_byte(direct_bytes(), g1 + 105, 8), R::invalid_rights},
      {"grant window equal", set_byte(direct_bytes(), g1 + 118, 100), R::invalid_validity_window},
      {"version before rights", set_byte(set_byte(direct_bytes(), g1 + 105, 0), g1, 0), R::invalid_format},
      {"issuer version 0", set_byte(delegated_bytes(), ig, 0), R::invalid_format},
      {"issuer rights 9", set_byte(delegated_bytes(), ig + 73, 9), R::invalid_rights},
      {"issuer window reversed", set_byte(delegated_bytes(), ig + 79, 0x02), R::invalid_validity_window},
      {"delegated grant version", set_byte(delegated_bytes(), g2, 2), R::invalid_format},
      {"delegated grant rights", set_byte(delegated_bytes(), g2 + 105, 0), R::invalid_rights},
      {"delegated grant window", set_byte(delegated_bytes(), g2 + 110, 0xFF), R::invalid_validity_window},
      // The issuer grant is checked completely before the grant.
      {"issuer rights before grant version", set_byte(set_byte(delegated_bytes(), g2, 2), ig + 73, 0),
       R::invalid_rights},
  };
  for (const Case& c : cases) {
    const auto r = decode_subnet_admission_message(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << reason_name(r.error());
  }
}

TEST(CredentialSetCodec, EncodeOfDecodeIsIdentityUnderMutation) {
  const uint8_t values[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x80, 0xFF};
  std::size_t accepted = 0;
  for (const auto& base : {direct_bytes(), delegated_bytes()}) {
    for (std::size_t off = 0; off < base.size(); ++off) {
      for (const uint8_t v : values) {
        const auto b = set_byte(base, off, v);
        const auto r = decode_subnet_admission_message(b);
        if (!r.ok()) continue;
        ++accepted;
        ASSERT_EQ(encode_subnet_admission_message(*r), b) << off;
      }
    }
  }
  // (199 + 357) * 7 = 3892 mutations; more than 2000 of them must decode and round-trip.
  EXPECT_GT(accepted, 2000u);
}

TEST(CredentialSetCodec, DigestIsKeyedBlake2sOfTheEncoding) {
  const CredentialSet direct{std::nullopt, vector_grant()};
  const CredentialSet delegated{vector_issuer_grant(), vector_grant()};
  // The label bytes are the BLAKE2s key and the encoded set is the input, so the digest changes
  // with the issuer grant's presence and with any grant field, such as the serial.
  EXPECT_EQ(credential_set_digest(direct),
            wire::blake2s_keyed(wire::labels::bytes(wire::labels::kSubnetCredentialSet), direct_bytes()));
  EXPECT_NE(credential_set_digest(direct), credential_set_digest(delegated));
  CredentialSet other = direct;
  other.grant.serial ^= 1;
  EXPECT_NE(credential_set_digest(direct), credential_set_digest(other));
}

// A world with one authority (root R), a delegated issuer I and a requester's subject.
class CredentialVerifyTest : public ::testing::Test {
 protected:
  // The authority's root set below holds two keys, with this one second.
  wire::Ed25519SigningKey root = key_of(0x01);
  wire::Ed25519SigningKey issuer = key_of(0x09);
  // A valid key that neither the root set nor any issuer grant names; its signatures must not be
  // accepted as authority.
  wire::Ed25519SigningKey stranger = key_of(0x03);
  SubnetAuthority authority = authority_of(kAuth, {key_of(0x0F).public_key(), root.public_key()});
  // Starts empty; raise_floor adds verified floor records to it.
  SubnetFloors floors;

  // Unsigned grant with defaults: subnet 10.20, rights 1, a one-day window from kT0, generation 5,
  // serial 99; direct and delegated sign it.
  SubnetGrant grant(SubnetId subnet = k10_20, uint8_t rights = 1, uint64_t nb = kT0, uint64_t na = kT0 + kDay,
                    uint32_t generation = 5) const {
    SubnetGrant g;
    g.authority_id = kAuth;
    g.subnet = subnet;
    g.topology_epoch = kEpoch;
    g.subject = kSubject;
    g.rights = rights;
    g.generation = generation;
    g.not_before = nb;
    g.not_after = na;
    g.serial = 99;
    return g;
  }
  // Defaults: scope 10, rights 3, window from kT0 - 100 to ten days after kT0, generation 1, with
  // the issuer's public key as the delegated subject.
  IssuerGrant issuer_grant(SubnetId scope = k10, uint8_t rights = 3, uint64_t nb = kT0 - 100,
                           uint64_t na = kT0 + 10 * kDay, uint32_t generation = 1) const {
    IssuerGrant g;
    g.authority_id = kAuth;
    g.scope = scope;
    g.topology_epoch = kEpoch;
    g.issuer_subject = issuer.public_key();
    g.rights = rights;
    g.generation = generation;
    g.not_before = nb;
    g.not_after = na;
    return g;
  }
  // Signed by root unless another key is passed.
  CredentialSet direct(const SubnetGrant& g, const wire::Ed25519SigningKey* by = nullptr) const {
    return CredentialSet{std::nullopt, sign_grant(g, by ? *by : root)};
  }
  // Root signs the issuer grant and the issuer key signs the grant, which is the chain
  // verification expects.
  CredentialSet delegated(const IssuerGrant& ig, const SubnetGrant& g) const {
    return CredentialSet{sign_issuer_grant(ig, root), sign_grant(g, issuer)};
  }
  // now defaults to kT0 + 10, inside every default window.
  Result<AdmittedCredential, R> verify(const CredentialSet& set, uint64_t now = kT0 + 10,
                                       const SubnetAuthority* a = nullptr) const {
    return verify_credential_set(set, kSubject, a ? *a : authority, kEpoch, floors, now);
  }
  // Signs a subnet floor with root and verifies it into floors; a second rise at the same subnet
  // in these tests passes a new sequence.
  void raise_floor(SubnetId subnet, uint32_t floor, uint64_t seq = 1) {
    ASSERT_TRUE(verify_subnet_floor(floors, subnet_floor(kAuth, kEpoch, subnet, seq, floor, root), authority).ok());
  }
};

TEST_F(CredentialVerifyTest, DirectSetAdmits) {
  raise_floor(SubnetId::from_levels(99), 1);  // another subnet's rise: counted, not applicable
  const CredentialSet set = direct(grant(k10_20, 3));
  const auto r = verify(set);
  ASSERT_TRUE(r.ok()) << reason_name(r.error());
  // kT0 + kDay comes from the grant's not_after, 5 and 3 from its generation and rights, and the 1
  // from the one floor rise made above.
  const AdmittedCredential want{kAuth, kSubject, credential_set_digest(set), kT0 + kDay, 1, k10_20, kEpoch, 5, 3};
  EXPECT_EQ(*r, want);
}

TEST_F(CredentialVerifyTest, DirectSetRefusals) {
  // Signed first, then changed, so the signature no longer matches the fields.
  SubnetGrant tampered = sign_grant(grant(), root);
  tampered.generation = 6;
  // An authority with no root keys at all.
  const SubnetAuthority rootless = authority_of(kAuth, {});
  SubnetGrant other_authority = grant();
  other_authority.authority_id = bytes32(0xEE);
  SubnetGrant other_epoch = grant();
  other_epoch.topology_epoch = kEpoch + 1;
  SubnetGrant other_subject = grant();
  other_subject.subject = bytes32(0x11);

  EXPECT_EQ(verify(direct(other_authority)).error(), R::wrong_authority);
  EXPECT_EQ(verify(direct(grant()), kT0, &rootless).error(), R::unknown_authority);
  EXPECT_EQ(verify(direct(other_subject)).error(), R::wrong_subject);
  EXPECT_EQ(verify(direct(other_epoch)).error(), R::wrong_topology_epoch);
  // A valid signature by a key that is not a root.
  EXPECT_EQ(verify(direct(grant(), &stranger)).error(), R::issuer_not_authorized);
  EXPECT_EQ(verify(CredentialSet{std::nullopt, tampered}).error(), R::invalid_signature);
}

TEST_F(CredentialVerifyTest, LifetimeBoundaries) {
  // Same root key, with the width limit lowered to one day.
  const SubnetAuthority narrow = authority_of(kAuth, {root.public_key()}, kDay);
  // A width of exactly thirty days passes under the default limit; one second more is refused.
  EXPECT_TRUE(verify(direct(grant(k10, 1, kT0, kT0 + kThirtyDays))).ok());
  EXPECT_EQ(verify(direct(grant(k10, 1, kT0, kT0 + kThirtyDays + 1))).error(), R::lifetime_too_wide);
  EXPECT_EQ(verify(direct(grant(k10, 1, kT0, kT0 + kThirtyDays)), kT0, &narrow).error(), R::lifetime_too_wide);
  EXPECT_TRUE(verify(direct(grant(k10, 1, kT0, kT0 + kDay)), kT0, &narrow).ok());
  EXPECT_EQ(verify(direct(grant(k10, 1, kT0, kT0 + kDay + 1)), kT0, &narrow).error(), R::lifetime_too_wide);

  // The signature check itself refuses a reversed or too wide window before any key work.
  EXPECT_EQ(verify_grant_signature(sign_grant(grant(k10, 1, kT0, kT0), root)).error(), R::invalid_validity_window);
  EXPECT_EQ(verify_grant_signature(sign_grant(grant(k10, 1, kT0, kT0 + kThirtyDays + 1), root)).error(),
            R::lifetime_too_wide);
  EXPECT_TRUE(verify_grant_signature(sign_grant(grant(), stranger)).ok());  // any valid issuer key
}

TEST_F(CredentialVerifyTest, ValidityWindowSkewBoundaries) {
  const uint64_t nb = kT0, na = kT0 + kDay;
  const CredentialSet set = direct(grant(k10, 1, nb, na));
  struct Case {
    uint64_t now;
    std::optional<R> want;
  };
  // With 60 seconds of skew the window accepts nb - 60 <= now < na + 60: nb - 61 is too early, na
  // + 59 still passes and na + 60 has expired.
  const Case cases[] = {
      {nb - 61, R::not_yet_valid}, {nb - 60, std::nullopt}, {nb, std::nullopt},
      {na + 59, std::nullopt},     {na + 60, R::expired},   {UINT64_MAX, R::expired},
  };
  for (const Case& c : cases) {
    const auto r = verify(set, c.now);
    if (c.want) {
      ASSERT_FALSE(r.ok()) << c.now - nb;
      EXPECT_EQ(r.error(), *c.want) << c.now;
    } else {
      EXPECT_TRUE(r.ok()) << c.now;
    }
  }
}

TEST_F(CredentialVerifyTest, WindowArithmeticSaturates) {
  EXPECT_TRUE(check_valid_at(0, 30, 100, 60).ok());  // not before - 60 saturates at 0
  // Arguments are now, not_before, not_after and skew; UINT64_MAX - 10 + 60 saturates at
  // UINT64_MAX, so now UINT64_MAX - 1 passes but UINT64_MAX is expired.
  EXPECT_TRUE(check_valid_at(UINT64_MAX - 1, UINT64_MAX - 100, UINT64_MAX - 10, 60).ok());
  EXPECT_EQ(check_valid_at(UINT64_MAX, UINT64_MAX - 100, UINT64_MAX - 10, 60).error(), R::expired);
  // The end bound is exclusive: with not_after 1 and skew 60, now 5 passes and now 61 is expired.
  EXPECT_TRUE(check_valid_at(5, 0, 1, 60).ok());
  EXPECT_EQ(check_valid_at(61, 0, 1, 60).error(), R::expired);
}

TEST_F(CredentialVerifyTest, SubnetFloorsRevoke) {
  const CredentialSet gen4 = direct(grant(k10_20, 1, kT0, kT0 + kDay, 4));
  // Floor 4 at subnet 10 applies to the grant at 10.20 beneath it; generation 4 meets the floor
  // and passes.
  raise_floor(k10, 4);
  EXPECT_TRUE(verify(gen4).ok());
  // Raising the floor to 5 with sequence 2 leaves generation 4 below it, so the grant is revoked.
  raise_floor(k10, 5, 2);
  EXPECT_EQ(verify(gen4).error(), R::revoked);
  // The admitted counter moves with the rises.
  EXPECT_EQ(verify(direct(grant(k10_20, 1, kT0, kT0 + kDay, 5)))->floor_change_count, 2u);
}

TEST_F(CredentialVerifyTest, DelegatedSetAdmits) {
  const CredentialSet set = delegated(issuer_grant(), grant(k10_20, 1));
  const auto r = verify(set);
  ASSERT_TRUE(r.ok()) << reason_name(r.error());
  EXPECT_EQ(r->subnet, k10_20);
  EXPECT_EQ(r->rights, 1);
  EXPECT_EQ(r->credential_set_digest, credential_set_digest(set));
  // Scope global allows any subnet.
  EXPECT_TRUE(verify(delegated(issuer_grant(SubnetId::global()), grant(SubnetId::from_levels(11)))).ok());
  // The same grant through the codec still verifies.
  const auto decoded = decode_subnet_admission_message(encode_subnet_admission_message(set));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(verify(*decoded).ok());
}

TEST_F(CredentialVerifyTest, DelegatedSetRefusals) {
  IssuerGrant other_authority = issuer_grant();
  other_authority.authority_id = bytes32(0xEE);
  IssuerGrant other_epoch = issuer_grant();
  other_epoch.topology_epoch = kEpoch + 1;
  IssuerGrant reversed = issuer_grant(k10, 3, kT0 + 10, kT0);
  IssuerGrant too_wide = issuer_grant(k10, 3, kT0 - 100, kT0 - 100 + kThirtyDays + 1);
  // Issuer grant signed by a key outside the root set.
  const CredentialSet by_stranger{sign_issuer_grant(issuer_grant(), stranger), sign_grant(grant(), issuer)};
  // Valid issuer grant, but the grant is signed by a key other than the delegated issuer.
  const CredentialSet wrong_issuer{sign_issuer_grant(issuer_grant(), root), sign_grant(grant(), stranger)};
  CredentialSet bad_grant_sig = delegated(issuer_grant(), grant());
  // Changed after signing.
  bad_grant_sig.grant.serial += 1;
  struct Case {
    const char* name;
    CredentialSet set;
    uint64_t now;
    R want;
  };
  const uint64_t now = kT0 + 10;
  // The scope must be the grant's subnet or an ancestor of it, and the grant's rights, not_before
  // and not_after must stay within the issuer grant's. Rights 3 are refused under issuer rights 1.
  // In the time cases now falls outside the issuer window: kT0 is more than 60 seconds before kT0
  // + 1000, and kT0 + 160 equals not_after kT0 + 100 plus the 60-second skew.
  const Case cases[] = {
      {"issuer grant of another authority", delegated(other_authority, grant()), now, R::wrong_authority},
      {"issuer grant of another epoch", delegated(other_epoch, grant()), now, R::wrong_topology_epoch},
      {"issuer grant not signed by a root", by_stranger, now, R::issuer_not_authorized},
      // A reversed window is reported as an unverifiable issuer grant, not as a window error.
      {"issuer window reversed", delegated(reversed, grant()), now, R::issuer_not_authorized},
      {"issuer window too wide", delegated(too_wide, grant()), now, R::issuer_not_authorized},
      {"grant not signed by the delegated issuer", wrong_issuer, now, R::issuer_not_authorized},
      {"grant signature", bad_grant_sig, now, R::invalid_signature},
      {"subnet outside the scope", delegated(issuer_grant(k10), grant(SubnetId::from_levels(11))), now,
       R::scope_not_ancestor},
      {"scope deeper than the subnet", delegated(issuer_grant(k10_20), grant(k10)), now, R::scope_not_ancestor},
      {"rights broadened", delegated(issuer_grant(k10, 1), grant(k10_20, 3)), now, R::issuer_attenuation_broadened},
      {"starts before the issuer grant", delegated(issuer_grant(k10, 3, kT0), grant(k10_20, 1, kT0 - 1, kT0 + kDay)),
       now, R::issuer_attenuation_broadened},
      {"ends after the issuer grant",
       delegated(issuer_grant(k10, 3, kT0, kT0 + kDay), grant(k10_20, 1, kT0, kT0 + kDay + 1)), now,
       R::issuer_attenuation_broadened},
      {"issuer grant not yet valid", delegated(issuer_grant(k10, 3, kT0 + 1000, kT0 + 2 * kDay),
                                               grant(k10_20, 1, kT0 + 1000, kT0 + kDay)),
       kT0, R::not_yet_valid},
      {"issuer grant expired", delegated(issuer_grant(k10, 3, kT0 - 100, kT0 + 100), grant(k10_20, 1, kT0, kT0 + 100)),
       kT0 + 160, R::expired},
  };
  for (const Case& c : cases) {
    const auto r = verify(c.set, c.now);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << reason_name(r.error());
  }
}

TEST_F(CredentialVerifyTest, DelegatedFloorsApplyToIssuerScopeAndGrantSubnet) {
  // Issuer grant generation 2 at scope 10 and grant generation 5 at 10.20, so a floor can revoke
  // the set through either one.
  const CredentialSet set = delegated(issuer_grant(k10, 3, kT0 - 100, kT0 + 10 * kDay, /*generation=*/2),
                                      grant(k10_20, 1, kT0, kT0 + kDay, /*generation=*/5));
  raise_floor(k10_20, 5);
  EXPECT_TRUE(verify(set).ok());  // the floor below the scope does not touch the issuer grant
  raise_floor(k10, 3);
  EXPECT_EQ(verify(set).error(), R::revoked);  // issuer generation 2 below the floor 3 at its scope
  // A fresh table holding only floor 6 at 10.20 revokes the set through the grant's generation 5
  // alone.
  SubnetFloors fresh;
  ASSERT_TRUE(verify_subnet_floor(fresh, subnet_floor(kAuth, kEpoch, k10_20, 1, 6, root), authority).ok());
  EXPECT_EQ(verify_credential_set(set, kSubject, authority, kEpoch, fresh, kT0 + 10).error(), R::revoked);
}

TEST(Presentation, SignatureCoversTheFirst174Bytes) {
  const auto key = key_of(0x21);
  Presentation p;
  p.presenter = key.public_key();
  p.credential_set_digest = bytes32(0x33);
  p.session_id = 0x1122334455667788ull;
  p.verifier = bytes32(0x44);
  p.challenge = bytes32(0x55);
  p.authority_id = kAuth;
  p.requested_subnet = k10_20;
  p.requested_rights = 5;
  // The 200-byte signed message is a 26-byte label followed by the first 174 bytes of the
  // encoding.
  const auto msg = p.signed_message();
  ASSERT_EQ(msg.size(), 200u);
  const auto encoded = p.encode();
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.begin() + 174, msg.begin() + 26));
  EXPECT_EQ(encoded[0], 1);
  // Bytes 169..172 hold the requested subnet 10.20, the same bytes as in the grant vector's subnet
  // field.
  EXPECT_EQ(encoded[65], 0x88);  // session id little-endian
  EXPECT_EQ(encoded[169], 0x00);
  EXPECT_EQ(encoded[171], 0x14);
  EXPECT_EQ(encoded[172], 0x0A);
  p.signature = key.sign(msg);
  EXPECT_TRUE(verify_presentation_signature(p).ok());

  const auto decoded = Presentation::decode(p.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, p);
  auto bytes = p.encode();
  // Offset 173 is requested_rights; a value of 0 is refused.
  bytes[173] = 0;
  EXPECT_FALSE(Presentation::decode(bytes).has_value());
  // Restores the rights, so only the version byte is wrong.
  bytes[173] = 5;
  bytes[0] = 2;
  EXPECT_FALSE(Presentation::decode(bytes).has_value());
  EXPECT_FALSE(Presentation::decode(std::span<const uint8_t>(bytes).first(237)).has_value());

  Presentation changed = p;
  // requested_rights lies inside the signed 174 bytes, so changing it breaks the signature.
  changed.requested_rights = 7;
  EXPECT_EQ(verify_presentation_signature(changed).error(), R::invalid_signature);
  Presentation bad_key = p;
  bad_key.presenter = {};  // the identity point: small order, refused
  EXPECT_EQ(verify_presentation_signature(bad_key).error(), R::invalid_signature);
}

class RevokedAdmissionTest : public CredentialVerifyTest {
 protected:
  // Every admission has credential subnet 10, epoch kEpoch and generation 100, so only subject,
  // authority, subnet and rights decide whether the subject floor applies.
  SubnetAdmission admission(const SubjectKey& subject, SubnetId requested, uint8_t rights,
                            const AuthorityId& auth = kAuth) const {
    SubnetAdmission a;
    a.authority_id = auth;
    a.subject = subject;
    a.requested_subnet = requested;
    a.credential_subnet = k10;
    a.topology_epoch = kEpoch;
    a.generation = 100;
    a.requested_rights = rights;
    return a;
  }
};

TEST_F(RevokedAdmissionTest, FindsTheFirstAdmissionASubjectFloorRevokes) {
  const SubjectKey other_subject = bytes32(0x77);
  // Keys act as node ids; only entries 5 and 6 match the subject, authority, right bit and subnet
  // of the floor added below.
  std::vector<std::pair<uint64_t, SubnetAdmission>> admissions{
      {1, admission(other_subject, k10_20, 1)},           // another subject
      {2, admission(kSubject, k10_20, 1, bytes32(0xEE))},  // another authority
      {3, admission(kSubject, k10_20, 2)},                // a right without a floor
      {4, admission(kSubject, SubnetId::from_levels(11), 1)},  // outside the floor's subnet
      {5, admission(kSubject, SubnetId::from_levels(10, 20, 30), 3)},
      {6, admission(kSubject, k10_20, 1)},
  };
  EXPECT_EQ(find_revoked_admission(admissions, kAuth, kSubject, floors), std::nullopt);
  // A subject floor of 1 on right bit 0 at 10: the high generation does not matter.
  ASSERT_TRUE(*verify_subject_floor(floors, subject_floor(kAuth, kEpoch, k10, kSubject, 1, 1, 1, root), authority));
  // The first match in iteration order is returned: 5, ahead of 6.
  EXPECT_EQ(find_revoked_admission(admissions, kAuth, kSubject, floors), 5u);
  // The caller removes them one by one.
  admissions.erase(admissions.begin() + 4);
  EXPECT_EQ(find_revoked_admission(admissions, kAuth, kSubject, floors), 6u);
  admissions.pop_back();
  EXPECT_EQ(find_revoked_admission(admissions, kAuth, kSubject, floors), std::nullopt);
  EXPECT_EQ(find_revoked_admission(admissions, kAuth, other_subject, floors), std::nullopt);

  // Any map of node id to admission works.
  const std::map<uint64_t, SubnetAdmission> by_node{{9, admission(kSubject, k10, 1)}};
  EXPECT_EQ(find_revoked_admission(by_node, kAuth, kSubject, floors), 9u);
}

}  // namespace
}  // namespace qel::subnet
