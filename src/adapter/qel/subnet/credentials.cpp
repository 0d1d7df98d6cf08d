/*
 * Encodes, decodes and verifies subnet admission credentials: a grant signed by an issuer key,
 * optionally preceded by an issuer grant in which an authority root delegates to that key.
 * Decoding checks only layout, version, rights and window order. verify_credential_set then checks
 * the chain against one configured authority, the current time and the floors. Its fixed order of
 * checks decides which reject reason a credential with several faults gets. Signatures cover a
 * domain label followed by the encoded record up to its signature, and an admitted credential
 * carries a keyed digest of the whole re-encoded set.
 */
#include "src/adapter/qel/subnet/credentials.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/validity_window.hpp"

#include <algorithm>

namespace qel::subnet {
namespace {

namespace grant_field {
constexpr wire::FixedInt<uint8_t> version{0};
constexpr wire::FixedBytes<32> authority_id{1};
constexpr wire::FixedInt<uint32_t> subnet{33};
constexpr wire::FixedInt<uint32_t> topology_epoch{37};
constexpr wire::FixedBytes<32> issuer{41};
constexpr wire::FixedBytes<32> subject{73};
constexpr wire::FixedInt<uint8_t> rights{105};
// Generation at 106 is compared with the subnet floor when the set is verified.
constexpr wire::FixedInt<uint32_t> generation{106};
constexpr wire::FixedInt<uint64_t> not_before{110};
constexpr wire::FixedInt<uint64_t> not_after{118};
constexpr wire::FixedInt<uint64_t> serial{126};
// The issuer signs everything before offset 134.
constexpr wire::FixedBytes<64> signature{134};
static_assert(signature.end() == kSubnetGrantLen);
}  // namespace grant_field

namespace issuer_grant_field {
constexpr wire::FixedInt<uint8_t> version{0};
constexpr wire::FixedBytes<32> authority_id{1};
// The subnet the delegation covers; a global scope covers every subnet.
constexpr wire::FixedInt<uint32_t> scope{33};
constexpr wire::FixedInt<uint32_t> topology_epoch{37};
constexpr wire::FixedBytes<32> issuer_subject{41};
constexpr wire::FixedInt<uint8_t> rights{73};
constexpr wire::FixedInt<uint32_t> generation{74};
constexpr wire::FixedInt<uint64_t> not_before{78};
constexpr wire::FixedInt<uint64_t> not_after{86};
// An issuer grant is 158 bytes, signed over its first 94.
constexpr wire::FixedBytes<64> signature{94};
static_assert(signature.end() == kIssuerGrantLen);
}  // namespace issuer_grant_field

// A credential set: its type byte, then the issuer grant of a delegated set, then the grant.
constexpr wire::FixedInt<uint8_t> kSetTypeField{0};
// The body follows the one type byte, so a direct set is 1 + 198 = 199 bytes and a delegated set 1
// + 158 + 198 = 357.
constexpr std::size_t kSetBodyAt = kSetTypeField.end();
constexpr uint8_t kDirectSetType = 1;
constexpr uint8_t kDelegatedSetType = 2;
static_assert(kSetBodyAt + kSubnetGrantLen == kDirectCredentialSetLen);
static_assert(kSetBodyAt + kIssuerGrantLen + kSubnetGrantLen == kDelegatedCredentialSetLen);

// Three rights bits: 0 grants nothing, and a value above 7 sets a bit outside the three.
bool rights_valid(uint8_t rights) { return rights >= 1 && rights <= 7; }

// Fields of a 198-byte grant whose version was checked.
SubnetGrant read_grant(const uint8_t* p) {
  namespace f = grant_field;
  // The version is not copied; encode always writes kCredentialVersion back, which the caller has
  // already checked.
  SubnetGrant g;
  g.authority_id = f::authority_id.load(p);
  g.subnet = SubnetId(f::subnet.load(p));
  g.topology_epoch = f::topology_epoch.load(p);
  g.issuer = f::issuer.load(p);
  g.subject = f::subject.load(p);
  g.rights = f::rights.load(p);
  g.generation = f::generation.load(p);
  g.not_before = f::not_before.load(p);
  g.not_after = f::not_after.load(p);
  g.serial = f::serial.load(p);
  g.signature = f::signature.load(p);
  return g;
}

IssuerGrant read_issuer_grant(const uint8_t* p) {
  namespace f = issuer_grant_field;
  IssuerGrant g;
  g.authority_id = f::authority_id.load(p);
  g.scope = SubnetId(f::scope.load(p));
  g.topology_epoch = f::topology_epoch.load(p);
  g.issuer_subject = f::issuer_subject.load(p);
  g.rights = f::rights.load(p);
  g.generation = f::generation.load(p);
  g.not_before = f::not_before.load(p);
  g.not_after = f::not_after.load(p);
  g.signature = f::signature.load(p);
  return g;
}

// Version, rights and window of an encoded grant or issuer grant (given its fields), in that order.
Status<SubnetRejectReason> check_format(const uint8_t* p, wire::FixedInt<uint8_t> version,
                                        wire::FixedInt<uint8_t> rights, wire::FixedInt<uint64_t> not_before,
                                        wire::FixedInt<uint64_t> not_after) {
  // The first failing check decides the reason: a grant with a bad version and a bad window
  // reports invalid_format.
  if (version.load(p) != kCredentialVersion) return Err{SubnetRejectReason::invalid_format};
  if (!rights_valid(rights.load(p))) return Err{SubnetRejectReason::invalid_rights};
  // Equal bounds fail too, so not_after - not_before cannot wrap in later checks.
  if (not_before.load(p) >= not_after.load(p)) return Err{SubnetRejectReason::invalid_validity_window};
  return Unit{};
}

Status<SubnetRejectReason> check_grant_format(const uint8_t* p) {
  namespace f = grant_field;
  return check_format(p, f::version, f::rights, f::not_before, f::not_after);
}

Status<SubnetRejectReason> check_issuer_grant_format(const uint8_t* p) {
  namespace f = issuer_grant_field;
  return check_format(p, f::version, f::rights, f::not_before, f::not_after);
}

// The domain label is prefixed so that bytes signed as one record kind do not verify as another.
std::vector<uint8_t> labelled(std::string_view label, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(label.size() + body.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool window_ordered_and_narrow(uint64_t not_before, uint64_t not_after) {
  // Ordering is tested first so the subtraction cannot wrap.
  return not_before < not_after && not_after - not_before <= kMaxRecordLifetimeSecs;
}

}  // namespace

std::array<uint8_t, kSubnetGrantLen> SubnetGrant::encode() const {
  namespace f = grant_field;
  // Zero-filled, with each field at its fixed offset, so encoding a decoded grant reproduces its
  // 198 input bytes.
  std::array<uint8_t, kSubnetGrantLen> out{};
  uint8_t* p = out.data();
  f::version.store(p, kCredentialVersion);
  f::authority_id.store(p, authority_id);
  f::subnet.store(p, subnet.value());
  f::topology_epoch.store(p, topology_epoch);
  f::issuer.store(p, issuer);
  f::subject.store(p, subject);
  f::rights.store(p, rights);
  f::generation.store(p, generation);
  f::not_before.store(p, not_before);
  f::not_after.store(p, not_after);
  f::serial.store(p, serial);
  f::signature.store(p, signature);
  return out;
}

std::vector<uint8_t> SubnetGrant::signed_message() const {
  const auto bytes = encode();
  // The label followed by bytes 0 to 133: the version byte is signed, the signature is not.
  return labelled(wire::labels::kSubnetGrant, std::span<const uint8_t>(bytes).first(grant_field::signature.offset));
}

std::array<uint8_t, kIssuerGrantLen> IssuerGrant::encode() const {
  namespace f = issuer_grant_field;
  std::array<uint8_t, kIssuerGrantLen> out{};
  uint8_t* p = out.data();
  f::version.store(p, kCredentialVersion);
  f::authority_id.store(p, authority_id);
  f::scope.store(p, scope.value());
  f::topology_epoch.store(p, topology_epoch);
  f::issuer_subject.store(p, issuer_subject);
  f::rights.store(p, rights);
  f::generation.store(p, generation);
  f::not_before.store(p, not_before);
  f::not_after.store(p, not_after);
  f::signature.store(p, signature);
  return out;
}

std::vector<uint8_t> IssuerGrant::signed_message() const {
  const auto bytes = encode();
  return labelled(wire::labels::kSubnetIssuerGrant,
                  std::span<const uint8_t>(bytes).first(issuer_grant_field::signature.offset));
}

Result<CredentialSet, SubnetRejectReason> decode_subnet_admission_message(std::span<const uint8_t> bytes) {
  using R = SubnetRejectReason;
  // Checked before the type load reads byte 0.
  if (bytes.empty()) return Err{R::invalid_format};
  const uint8_t* p = bytes.data();
  const uint8_t* body = p + kSetBodyAt;
  switch (kSetTypeField.load(p)) {
    case kDirectSetType: {
      if (bytes.size() != kDirectCredentialSetLen) return Err{R::invalid_format};
      // Format only; no signature, authority or time is checked here.
      if (auto ok = check_grant_format(body); !ok) return Err{ok.error()};
      return CredentialSet{std::nullopt, read_grant(body)};
    }
    case kDelegatedSetType: {
      if (bytes.size() != kDelegatedCredentialSetLen) return Err{R::invalid_format};
      const uint8_t* grant = body + kIssuerGrantLen;
      // The issuer grant is checked before the grant, so when both are malformed the issuer
      // grant's reason is returned.
      if (auto ok = check_issuer_grant_format(body); !ok) return Err{ok.error()};
      if (auto ok = check_grant_format(grant); !ok) return Err{ok.error()};
      return CredentialSet{read_issuer_grant(body), read_grant(grant)};
    }
    default:
      return Err{R::invalid_format};
  }
}

// Writes the layout the decoder reads: type 2 and the issuer grant when one is present, else type
// 1, then the grant.
std::vector<uint8_t> encode_subnet_admission_message(const CredentialSet& set) {
  std::vector<uint8_t> out;
  const auto grant = set.grant.encode();
  if (set.issuer_grant) {
    out.reserve(kDelegatedCredentialSetLen);
    out.push_back(kDelegatedSetType);
    const auto ig = set.issuer_grant->encode();
    out.insert(out.end(), ig.begin(), ig.end());
  } else {
    out.reserve(kDirectCredentialSetLen);
    out.push_back(kDirectSetType);
  }
  out.insert(out.end(), grant.begin(), grant.end());
  return out;
}

Digest credential_set_digest(const CredentialSet& set) {
  // Keyed BLAKE2s over the encoded set, keyed with the label bytes. Every field, both signatures
  // included, feeds the hashed bytes.
  return wire::blake2s_keyed(wire::labels::bytes(wire::labels::kSubnetCredentialSet),
                             encode_subnet_admission_message(set));
}

Status<SubnetRejectReason> verify_grant_signature(const SubnetGrant& grant) {
  // An inverted window reports invalid_validity_window before the width check, whose subtraction
  // it also keeps from wrapping.
  if (grant.not_before >= grant.not_after) return Err{SubnetRejectReason::invalid_validity_window};
  if (grant.not_after - grant.not_before > kMaxRecordLifetimeSecs) return Err{SubnetRejectReason::lifetime_too_wide};
  // Verified under the grant's own issuer key; the caller decides whether that key is authorized.
  if (!wire::ed25519_verify_strict(grant.issuer, grant.signed_message(), grant.signature)) {
    return Err{SubnetRejectReason::invalid_signature};
  }
  return Unit{};
}

Status<SubnetRejectReason> check_valid_at(uint64_t now, uint64_t not_before, uint64_t not_after, uint64_t skew) {
  // How skew widens the window is up to window_position; Before maps to not_yet_valid and After to
  // expired.
  switch (wire::window_position(now, not_before, not_after, skew)) {
    case wire::WindowPosition::Before: return Err{SubnetRejectReason::not_yet_valid};
    case wire::WindowPosition::After: return Err{SubnetRejectReason::expired};
    case wire::WindowPosition::Inside: break;
  }
  return Unit{};
}

Result<AdmittedCredential, SubnetRejectReason> verify_credential_set(const CredentialSet& set,
                                                                     const SubjectKey& expected_subject,
                                                                     const SubnetAuthority& authority,
                                                                     uint32_t topology_epoch,
                                                                     const SubnetFloors& floors, uint64_t now_secs) {
  using R = SubnetRejectReason;
  const SubnetGrant& grant = set.grant;
  // Identity checks come first, so a credential for another authority, subject or epoch is
  // rejected before any signature is verified.
  if (grant.authority_id != authority.authority_id) return Err{R::wrong_authority};
  // validate_subnet_authorities refuses such an authority within a list.
  if (authority.roots.empty()) return Err{R::unknown_authority};
  if (grant.subject != expected_subject) return Err{R::wrong_subject};
  if (grant.topology_epoch != topology_epoch) return Err{R::wrong_topology_epoch};

  if (!set.issuer_grant) {
    // Direct set: the grant's issuer must itself be one of the roots.
    if (!authority.has_root(grant.issuer)) return Err{R::issuer_not_authorized};
    if (auto ok = verify_grant_signature(grant); !ok) return Err{ok.error()};
  } else {
    const IssuerGrant& issuer = *set.issuer_grant;
    if (issuer.authority_id != authority.authority_id) return Err{R::wrong_authority};
    if (issuer.topology_epoch != topology_epoch) return Err{R::wrong_topology_epoch};

    bool root_signed = false;
    // An inverted window, or one wider than kMaxRecordLifetimeSecs, skips verification and leaves
    // root_signed false. It is then reported as issuer_not_authorized, not as a window reason.
    if (window_ordered_and_narrow(issuer.not_before, issuer.not_after)) {
      const std::vector<uint8_t> message = issuer.signed_message();
      // One root verifying the signature is enough.
      root_signed = std::any_of(authority.roots.begin(), authority.roots.end(), [&](const RootKey& root) {
        return wire::ed25519_verify_strict(root, message, issuer.signature);
      });
    }
    if (!root_signed) return Err{R::issuer_not_authorized};
    // The key that signed the grant must be the subject the issuer grant delegates to.
    if (issuer.issuer_subject != grant.issuer) return Err{R::issuer_not_authorized};
    if (auto ok = verify_grant_signature(grant); !ok) return Err{ok.error()};
    // Any subnet passes under a global scope; otherwise the grant's subnet must lie within the
    // scope.
    if (!issuer.scope.is_global() && !grant.subnet.within(issuer.scope)) return Err{R::scope_not_ancestor};
    // Rights must be a subset. Issuer rights 0b011 with grant rights 0b101 give 0b101 & ~0b011 =
    // 0b100, so the grant is broadened. The grant's window must also lie inside the issuer's.
    if ((grant.rights & ~issuer.rights) != 0 || grant.not_before < issuer.not_before ||
        grant.not_after > issuer.not_after) {
      return Err{R::issuer_attenuation_broadened};
    }
    // The issuer grant must itself be current at now_secs, not only the grant.
    if (auto ok = check_valid_at(now_secs, issuer.not_before, issuer.not_after, kValiditySkewSecs); !ok) {
      return Err{ok.error()};
    }
    // The issuer's generation is compared with the floor of its scope, not of the grant's subnet.
    if (issuer.generation < subnet_floor_at(floors, authority.authority_id, topology_epoch, issuer.scope)) {
      return Err{R::revoked};
    }
  }

  // Both paths reach here after verify_grant_signature, so the grant's window is ordered and the
  // subtraction below cannot wrap.
  if (auto ok = check_valid_at(now_secs, grant.not_before, grant.not_after, kValiditySkewSecs); !ok) {
    return Err{ok.error()};
  }
  // Applied on top of kMaxRecordLifetimeSecs; a lifetime equal to the authority's limit passes.
  if (grant.not_after - grant.not_before > authority.max_grant_lifetime_secs) return Err{R::lifetime_too_wide};
  // Strict less-than: a generation equal to the floor is still admitted.
  if (grant.generation < subnet_floor_at(floors, authority.authority_id, topology_epoch, grant.subnet)) {
    return Err{R::revoked};
  }

  // floor_change_count is read now, so the credential records the authority's count as it was at
  // admission.
  return AdmittedCredential{
      .authority_id = authority.authority_id,
      .subject = grant.subject,
      .credential_set_digest = credential_set_digest(set),
      .not_after = grant.not_after,
      .floor_change_count = floor_change_count(floors, authority.authority_id),
      .subnet = grant.subnet,
      .topology_epoch = topology_epoch,
      .generation = grant.generation,
      .rights = grant.rights,
  };
}

}  // namespace qel::subnet
