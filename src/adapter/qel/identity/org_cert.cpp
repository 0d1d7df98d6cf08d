#include "src/adapter/qel/identity/org_cert.hpp"

#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <limits>

namespace qel::identity {
namespace {

void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
uint32_t get_u32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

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
  if (bytes.size() != kOrgCertLen) return err(OrgCertError::Kind::InvalidWireFormat);
  OrgCert c;
  std::copy_n(bytes.data(), 32, c.org.begin());
  c.subject = EntityId(bytes.subspan<32, 32>());
  c.not_before = get_u64(bytes.data() + 64);
  c.not_after = get_u64(bytes.data() + 72);
  c.generation = get_u32(bytes.data() + 80);
  c.aux = get_u64(bytes.data() + 84);
  std::copy_n(bytes.data() + 92, 64, c.signature.begin());
  return c;
}

Result<OrgCert, std::string> deserialize_owner_cert(std::string_view hex) {
  auto bytes = wire::hex_decode(hex);
  if (!bytes) return bytes.error().text();
  auto cert = OrgCert::decode(*bytes);
  if (!cert) return cert.error().text();
  return *cert;
}

std::array<uint8_t, kOrgCertLen> OrgCert::encode() const {
  std::array<uint8_t, kOrgCertLen> out{};
  std::copy(org.begin(), org.end(), out.begin());
  std::copy(subject.bytes().begin(), subject.bytes().end(), out.begin() + 32);
  put_u64(out.data() + 64, not_before);
  put_u64(out.data() + 72, not_after);
  put_u32(out.data() + 80, generation);
  put_u64(out.data() + 84, aux);
  std::copy(signature.begin(), signature.end(), out.begin() + 92);
  return out;
}

std::array<uint8_t, kOrgCertSignedLen> OrgCert::signed_message() const {
  static_assert(wire::labels::kOrgCert.size() + 92 == kOrgCertSignedLen);
  std::array<uint8_t, kOrgCertSignedLen> out{};
  const auto label = wire::labels::bytes(wire::labels::kOrgCert);
  std::copy(label.begin(), label.end(), out.begin());
  const auto wire_form = encode();
  std::copy_n(wire_form.begin(), 92, out.begin() + label.size());
  return out;
}

void OrgCert::sign(const wire::Ed25519SigningKey& org_key) {
  org = org_key.public_key();
  signature = org_key.sign(signed_message());
}

Status<OrgCertError> verify_org_cert(const OrgCert& cert) {
  if (cert.not_before >= cert.not_after) return err(OrgCertError::Kind::WindowReversed);
  if (cert.not_after - cert.not_before > MAX_ORG_CERT_TTL_SECS) return err(OrgCertError::Kind::TtlTooLong);
  return verify_signature(cert.org, cert.signed_message(), cert.signature);
}

Status<OrgCertError> check_cert_window(const OrgCert& cert, uint64_t skew, uint64_t now) {
  const uint64_t start = cert.not_before > skew ? cert.not_before - skew : 0;
  const uint64_t end = cert.not_after > std::numeric_limits<uint64_t>::max() - skew
                           ? std::numeric_limits<uint64_t>::max()
                           : cert.not_after + skew;
  if (now < start) return err(OrgCertError::Kind::NotYetValid);
  if (now >= end) return err(OrgCertError::Kind::Expired);
  return Unit{};
}

std::array<uint8_t, kGrantSigningLen> CapabilityGrant::signing_bytes() const {
  static_assert(wire::labels::kCapabilityGrant.size() == 27);
  std::array<uint8_t, kGrantSigningLen> out{};
  const auto label = wire::labels::bytes(wire::labels::kCapabilityGrant);
  uint8_t* p = out.data();
  p = std::copy(label.begin(), label.end(), p);
  p = std::copy(grant_id.begin(), grant_id.end(), p);
  p = std::copy(issuer_org.begin(), issuer_org.end(), p);
  p = std::copy(grantee_org.begin(), grantee_org.end(), p);
  p = std::copy(capability_commitment.begin(), capability_commitment.end(), p);
  put_u32(p, rights);
  p += 4;
  *p++ = static_cast<uint8_t>(target.kind);
  p = std::copy(target.key.begin(), target.key.end(), p);
  *p++ = discovery_binding ? 1 : 0;
  if (discovery_binding) std::copy(discovery_binding->begin(), discovery_binding->end(), p);
  p += 64;
  put_u64(p, not_before);
  put_u64(p + 8, not_after);
  put_u64(p + 16, aux);
  return out;
}

Status<OrgCertError> CapabilityGrant::validate() const {
  if (not_before >= not_after) return err(OrgCertError::Kind::WindowReversed);
  if (not_after - not_before > MAX_GRANT_WINDOW_SECS) return err(OrgCertError::Kind::TtlTooLong);
  if (std::all_of(grant_id.begin(), grant_id.end(), [](uint8_t b) { return b == 0; })) {
    return err(OrgCertError::Kind::ZeroGrantId);
  }
  if (rights == 0) return err(OrgCertError::Kind::EmptyRights);
  if (rights > kKnownRights) return err(OrgCertError::Kind::UnknownRights);
  if (((rights & kRightDiscover) != 0) != discovery_binding.has_value()) {
    return err(OrgCertError::Kind::DiscoverBindingMismatch);
  }
  if (target.kind == GrantTarget::Kind::AnyNodeOwnedBy && target.key != issuer_org) {
    return err(OrgCertError::Kind::AnyNodeOwnedByNotIssuer);
  }
  return verify_signature(issuer_org, signing_bytes(), signature);
}

void CapabilityGrant::sign(const wire::Ed25519SigningKey& issuer_key) {
  issuer_org = issuer_key.public_key();
  signature = issuer_key.sign(signing_bytes());
}

}  // namespace qel::identity
