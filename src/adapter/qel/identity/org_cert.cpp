/*
 * Lays out the fixed byte formats of organisation certificates and capability grants, builds the
 * exact bytes each one signs, and checks them. The offsets live in cert_field and grant_field, and
 * decode, encode and signing_bytes all read or write through them, so changing one offset changes
 * every path at once. Each sign method fills in the signer key and then signs. verify_org_cert and
 * validate run their structural checks first and verify_signature last, while check_cert_window is
 * kept separate so callers supply the time.
 */
#include "src/adapter/qel/identity/org_cert.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/validity_window.hpp"

#include <algorithm>

namespace qel::identity {
namespace {

namespace cert_field {
// Bytes 0..92 hold org, subject, times, generation and aux; the signature starts at 92 and ends at
// 156, as the static_assert requires.
constexpr wire::FixedBytes<32> org{0};
constexpr wire::FixedBytes<kEntityIdLen> subject{32};
constexpr wire::FixedInt<uint64_t> not_before{64};
constexpr wire::FixedInt<uint64_t> not_after{72};
constexpr wire::FixedInt<uint32_t> generation{80};
constexpr wire::FixedInt<uint64_t> aux{84};
constexpr wire::FixedBytes<wire::kEd25519SignatureLen> signature{92};
static_assert(signature.end() == kOrgCertLen);
}  // namespace cert_field

// What a grant's issuer signs: the label, then the grant's fields.
namespace grant_field {
// Offsets start after the label and each field follows the previous one with no gap; the fields
// add up to 254 bytes, so the static_assert fixes the label at 27 bytes.
constexpr wire::FixedBytes<32> grant_id{wire::labels::kCapabilityGrant.size()};
constexpr wire::FixedBytes<32> issuer_org{grant_id.end()};
constexpr wire::FixedBytes<32> grantee_org{issuer_org.end()};
constexpr wire::FixedBytes<32> capability_commitment{grantee_org.end()};
constexpr wire::FixedInt<uint32_t> rights{capability_commitment.end()};
constexpr wire::FixedInt<uint8_t> target_kind{rights.end()};
constexpr wire::FixedBytes<32> target_key{target_kind.end()};
constexpr wire::FixedInt<uint8_t> has_discovery_binding{target_key.end()};
constexpr wire::FixedBytes<64> discovery_binding{has_discovery_binding.end()};  // zeros when absent
constexpr wire::FixedInt<uint64_t> not_before{discovery_binding.end()};
constexpr wire::FixedInt<uint64_t> not_after{not_before.end()};
constexpr wire::FixedInt<uint64_t> aux{not_after.end()};
static_assert(aux.end() == kGrantSigningLen);
}  // namespace grant_field

OrgCertError err(OrgCertError::Kind k) { return OrgCertError{k}; }

Status<OrgCertError> verify_signature(const OrgId& key, std::span<const uint8_t> message,
                                      const wire::Ed25519Signature& signature) {
  // A key that does not decode is not a key; a decodable one of small order or with a torsion part
  // is refused by the strict verification.
  if (!wire::ed25519_point_decodes(key)) return err(OrgCertError::Kind::InvalidOrgKey);
  if (!wire::ed25519_verify_strict(key, message, signature)) return err(OrgCertError::Kind::InvalidSignature);
  return Unit{};
}

}  // namespace

std::optional<OrgCertError> OrgCertError::from_code(uint8_t code) {
  // This relies on the Kind codes running without gaps from 0 to 15: from_code(9) gives
  // TooManyFloors and from_code(16) gives nullopt.
  if (code > 15) return std::nullopt;
  return OrgCertError{static_cast<Kind>(code)};
}

std::string OrgCertError::text() const {
  switch (kind) {
    case Kind::InvalidWireFormat: return "invalid wire format";
    case Kind::InvalidOrgKey: return "invalid org public key";
    case Kind::InvalidSignature: return "invalid signature";
    case Kind::ZeroTtl: return "certificate TTL is zero";
    case Kind::TtlTooLong: return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
    case Kind::WindowReversed: return "certificate validity window is zero or reversed (not_after <= not_before)";
    case Kind::SkewTooLarge: return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    case Kind::NotYetValid: return "certificate not yet valid";
    case Kind::Expired: return "certificate expired";
    case Kind::TooManyFloors: return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
    case Kind::FloorsNotCanonical: return "revocation bundle floors are not in canonical order";
    case Kind::ZeroGrantId: return "grant_id zero is reserved (owner-audience sentinel)";
    case Kind::DiscoverBindingMismatch: return "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present";
    case Kind::UnknownRights: return "grant rights carry unknown bits";
    case Kind::EmptyRights: return "grant rights are empty";
    case Kind::AnyNodeOwnedByNotIssuer:
      return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
  }
  return "unknown org certificate error";
}

Result<OrgCert, OrgCertError> OrgCert::decode(std::span<const uint8_t> bytes) {
  // Only the length is checked, so any 156 bytes decode, with each field read from its fixed
  // offset.
  if (bytes.size() != kOrgCertLen) return err(OrgCertError::Kind::InvalidWireFormat);
  namespace f = cert_field;
  const uint8_t* p = bytes.data();
  OrgCert c;
  c.org = f::org.load(p);
  c.subject = EntityId(f::subject.view(p));
  c.not_before = f::not_before.load(p);
  c.not_after = f::not_after.load(p);
  c.generation = f::generation.load(p);
  c.aux = f::aux.load(p);
  c.signature = f::signature.load(p);
  return c;
}

// Hex errors come back as the hex decoder's text and length errors as OrgCertError text, both as
// plain strings.
Result<OrgCert, std::string> deserialize_owner_cert(std::string_view hex) {
  auto bytes = wire::hex_decode(hex);
  if (!bytes) return bytes.error().text();
  auto cert = OrgCert::decode(*bytes);
  if (!cert) return cert.error().text();
  return *cert;
}

std::array<uint8_t, kOrgCertLen> OrgCert::encode() const {
  namespace f = cert_field;
  std::array<uint8_t, kOrgCertLen> out{};
  uint8_t* p = out.data();
  f::org.store(p, org);
  f::subject.store(p, subject.bytes());
  f::not_before.store(p, not_before);
  f::not_after.store(p, not_after);
  f::generation.store(p, generation);
  f::aux.store(p, aux);
  f::signature.store(p, signature);
  return out;
}

std::array<uint8_t, kOrgCertSignedLen> OrgCert::signed_message() const {
  // The label, then every byte before the signature.
  constexpr std::size_t kSignedFieldsLen = cert_field::signature.offset;
  static_assert(wire::labels::kOrgCert.size() + kSignedFieldsLen == kOrgCertSignedLen);
  std::array<uint8_t, kOrgCertSignedLen> out{};
  const auto label = wire::labels::bytes(wire::labels::kOrgCert);
  std::copy(label.begin(), label.end(), out.begin());
  // Reusing encode() keeps the signed bytes identical to the wire layout.
  const auto wire_form = encode();
  std::copy_n(wire_form.begin(), kSignedFieldsLen, out.begin() + label.size());
  return out;
}

void OrgCert::sign(const wire::Ed25519SigningKey& org_key) {
  // org lies inside the signed bytes, so it must be set before signing; swapping these two lines
  // would sign the old org.
  org = org_key.public_key();
  signature = org_key.sign(signed_message());
}

Status<OrgCertError> verify_org_cert(const OrgCert& cert) {
  // Checking the order first keeps the subtraction below from wrapping; equal times also land
  // here, so a zero-length window reports WindowReversed.
  if (cert.not_before >= cert.not_after) return err(OrgCertError::Kind::WindowReversed);
  // A window of exactly 63072000 seconds passes, and one second more fails.
  if (cert.not_after - cert.not_before > MAX_ORG_CERT_TTL_SECS) return err(OrgCertError::Kind::TtlTooLong);
  return verify_signature(cert.org, cert.signed_message(), cert.signature);
}

Status<OrgCertError> check_cert_window(const OrgCert& cert, uint64_t skew, uint64_t now) {
  switch (wire::window_position(now, cert.not_before, cert.not_after, skew)) {
    case wire::WindowPosition::Before: return err(OrgCertError::Kind::NotYetValid);
    case wire::WindowPosition::After: return err(OrgCertError::Kind::Expired);
    // Inside falls through to success; the bounds and the saturating skew are decided by
    // window_position.
    case wire::WindowPosition::Inside: break;
  }
  return Unit{};
}

std::array<uint8_t, kGrantSigningLen> CapabilityGrant::signing_bytes() const {
  namespace f = grant_field;
  std::array<uint8_t, kGrantSigningLen> out{};
  const auto label = wire::labels::bytes(wire::labels::kCapabilityGrant);
  uint8_t* p = out.data();
  std::copy(label.begin(), label.end(), p);
  f::grant_id.store(p, grant_id);
  f::issuer_org.store(p, issuer_org);
  f::grantee_org.store(p, grantee_org);
  f::capability_commitment.store(p, capability_commitment);
  f::rights.store(p, rights);
  f::target_kind.store(p, static_cast<uint8_t>(target.kind));
  f::target_key.store(p, target.key);
  // out{} starts zeroed, so an absent binding leaves its 64 bytes at zero, and only the flag byte
  // tells absence from presence.
  f::has_discovery_binding.store(p, discovery_binding ? 1 : 0);
  if (discovery_binding) f::discovery_binding.store(p, *discovery_binding);
  f::not_before.store(p, not_before);
  f::not_after.store(p, not_after);
  f::aux.store(p, aux);
  return out;
}

Status<OrgCertError> CapabilityGrant::validate() const {
  // Same order as the certificate check: reversed or empty windows come first so the length test
  // below cannot wrap, and exactly 2592000 seconds still passes.
  if (not_before >= not_after) return err(OrgCertError::Kind::WindowReversed);
  if (not_after - not_before > MAX_GRANT_WINDOW_SECS) return err(OrgCertError::Kind::TtlTooLong);
  if (std::all_of(grant_id.begin(), grant_id.end(), [](uint8_t b) { return b == 0; })) {
    return err(OrgCertError::Kind::ZeroGrantId);
  }
  if (rights == 0) return err(OrgCertError::Kind::EmptyRights);
  // kKnownRights covers only the two low bits, so any value above 3 carries an unknown bit; rights
  // 4 fails here.
  if (rights > kKnownRights) return err(OrgCertError::Kind::UnknownRights);
  // A set DISCOVER bit requires a binding and a clear one forbids it, so rights 2 with a binding
  // and rights 1 without one both fail.
  if (((rights & kRightDiscover) != 0) != discovery_binding.has_value()) {
    return err(OrgCertError::Kind::DiscoverBindingMismatch);
  }
  if (target.kind == GrantTarget::Kind::AnyNodeOwnedBy && target.key != issuer_org) {
    return err(OrgCertError::Kind::AnyNodeOwnedByNotIssuer);
  }
  // The signature is checked last, so a structurally broken grant reports its first structural
  // fault without any signature work.
  return verify_signature(issuer_org, signing_bytes(), signature);
}

void CapabilityGrant::sign(const wire::Ed25519SigningKey& issuer_key) {
  // issuer_org is part of the signing bytes, so it is set before signing.
  issuer_org = issuer_key.public_key();
  signature = issuer_key.sign(signing_bytes());
}

}  // namespace qel::identity
