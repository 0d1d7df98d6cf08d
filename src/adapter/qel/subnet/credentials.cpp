#include "src/adapter/qel/subnet/credentials.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel::subnet {
namespace {

using wire::load_le;
using wire::store_le;

constexpr std::size_t kGrantSignedLen = 134;
constexpr std::size_t kIssuerGrantSignedLen = 94;

template <std::size_t N>
std::array<uint8_t, N> take(const uint8_t* p) {
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), p, N);
  return out;
}

bool rights_valid(uint8_t rights) { return rights >= 1 && rights <= 7; }

// Fields of a 198-byte grant whose version was checked.
SubnetGrant read_grant(const uint8_t* p) {
  SubnetGrant g;
  g.authority_id = take<32>(p + 1);
  g.subnet = SubnetId(load_le<uint32_t>(p + 33));
  g.topology_epoch = load_le<uint32_t>(p + 37);
  g.issuer = take<32>(p + 41);
  g.subject = take<32>(p + 73);
  g.rights = p[105];
  g.generation = load_le<uint32_t>(p + 106);
  g.not_before = load_le<uint64_t>(p + 110);
  g.not_after = load_le<uint64_t>(p + 118);
  g.serial = load_le<uint64_t>(p + 126);
  g.signature = take<64>(p + 134);
  return g;
}

IssuerGrant read_issuer_grant(const uint8_t* p) {
  IssuerGrant g;
  g.authority_id = take<32>(p + 1);
  g.scope = SubnetId(load_le<uint32_t>(p + 33));
  g.topology_epoch = load_le<uint32_t>(p + 37);
  g.issuer_subject = take<32>(p + 41);
  g.rights = p[73];
  g.generation = load_le<uint32_t>(p + 74);
  g.not_before = load_le<uint64_t>(p + 78);
  g.not_after = load_le<uint64_t>(p + 86);
  g.signature = take<64>(p + 94);
  return g;
}

// Version, rights and window of an encoded grant, in that order.
Status<SubnetRejectReason> check_grant_format(const uint8_t* p) {
  if (p[0] != kCredentialVersion) return Err{SubnetRejectReason::invalid_format};
  if (!rights_valid(p[105])) return Err{SubnetRejectReason::invalid_rights};
  if (load_le<uint64_t>(p + 110) >= load_le<uint64_t>(p + 118)) return Err{SubnetRejectReason::invalid_validity_window};
  return Unit{};
}

std::vector<uint8_t> labelled(std::string_view label, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(label.size() + body.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool window_ordered_and_narrow(uint64_t not_before, uint64_t not_after) {
  return not_before < not_after && not_after - not_before <= kMaxRecordLifetimeSecs;
}

}  // namespace

std::array<uint8_t, kSubnetGrantLen> SubnetGrant::encode() const {
  std::array<uint8_t, kSubnetGrantLen> out{};
  uint8_t* p = out.data();
  p[0] = kCredentialVersion;
  std::memcpy(p + 1, authority_id.data(), 32);
  store_le<uint32_t>(p + 33, subnet.value());
  store_le<uint32_t>(p + 37, topology_epoch);
  std::memcpy(p + 41, issuer.data(), 32);
  std::memcpy(p + 73, subject.data(), 32);
  p[105] = rights;
  store_le<uint32_t>(p + 106, generation);
  store_le<uint64_t>(p + 110, not_before);
  store_le<uint64_t>(p + 118, not_after);
  store_le<uint64_t>(p + 126, serial);
  std::memcpy(p + 134, signature.data(), 64);
  return out;
}

std::vector<uint8_t> SubnetGrant::signed_message() const {
  const auto bytes = encode();
  return labelled(wire::labels::kSubnetGrant, std::span<const uint8_t>(bytes).first(kGrantSignedLen));
}

std::array<uint8_t, kIssuerGrantLen> IssuerGrant::encode() const {
  std::array<uint8_t, kIssuerGrantLen> out{};
  uint8_t* p = out.data();
  p[0] = kCredentialVersion;
  std::memcpy(p + 1, authority_id.data(), 32);
  store_le<uint32_t>(p + 33, scope.value());
  store_le<uint32_t>(p + 37, topology_epoch);
  std::memcpy(p + 41, issuer_subject.data(), 32);
  p[73] = rights;
  store_le<uint32_t>(p + 74, generation);
  store_le<uint64_t>(p + 78, not_before);
  store_le<uint64_t>(p + 86, not_after);
  std::memcpy(p + 94, signature.data(), 64);
  return out;
}

std::vector<uint8_t> IssuerGrant::signed_message() const {
  const auto bytes = encode();
  return labelled(wire::labels::kSubnetIssuerGrant, std::span<const uint8_t>(bytes).first(kIssuerGrantSignedLen));
}

Result<CredentialSet, SubnetRejectReason> decode_subnet_admission_message(std::span<const uint8_t> bytes) {
  using R = SubnetRejectReason;
  if (bytes.empty()) return Err{R::invalid_format};
  const uint8_t* p = bytes.data();
  if (p[0] == 1) {
    if (bytes.size() != kDirectCredentialSetLen) return Err{R::invalid_format};
    if (auto ok = check_grant_format(p + 1); !ok) return Err{ok.error()};
    return CredentialSet{std::nullopt, read_grant(p + 1)};
  }
  if (p[0] == 2) {
    if (bytes.size() != kDelegatedCredentialSetLen) return Err{R::invalid_format};
    const uint8_t* ig = p + 1;
    if (ig[0] != kCredentialVersion) return Err{R::invalid_format};
    if (!rights_valid(ig[73])) return Err{R::invalid_rights};
    if (load_le<uint64_t>(ig + 78) >= load_le<uint64_t>(ig + 86)) return Err{R::invalid_validity_window};
    const uint8_t* g = ig + kIssuerGrantLen;
    if (auto ok = check_grant_format(g); !ok) return Err{ok.error()};
    return CredentialSet{read_issuer_grant(ig), read_grant(g)};
  }
  return Err{R::invalid_format};
}

std::vector<uint8_t> encode_subnet_admission_message(const CredentialSet& set) {
  std::vector<uint8_t> out;
  const auto grant = set.grant.encode();
  if (set.issuer_grant) {
    out.reserve(kDelegatedCredentialSetLen);
    out.push_back(2);
    const auto ig = set.issuer_grant->encode();
    out.insert(out.end(), ig.begin(), ig.end());
  } else {
    out.reserve(kDirectCredentialSetLen);
    out.push_back(1);
  }
  out.insert(out.end(), grant.begin(), grant.end());
  return out;
}

Digest credential_set_digest(const CredentialSet& set) {
  return wire::blake2s_keyed(wire::labels::bytes(wire::labels::kSubnetCredentialSet),
                             encode_subnet_admission_message(set));
}

Status<SubnetRejectReason> verify_grant_signature(const SubnetGrant& grant) {
  if (grant.not_before >= grant.not_after) return Err{SubnetRejectReason::invalid_validity_window};
  if (grant.not_after - grant.not_before > kMaxRecordLifetimeSecs) return Err{SubnetRejectReason::lifetime_too_wide};
  if (!wire::ed25519_verify_strict(grant.issuer, grant.signed_message(), grant.signature)) {
    return Err{SubnetRejectReason::invalid_signature};
  }
  return Unit{};
}

Status<SubnetRejectReason> check_valid_at(uint64_t now, uint64_t not_before, uint64_t not_after, uint64_t skew) {
  const uint64_t earliest = not_before > skew ? not_before - skew : 0;
  const uint64_t limit =
      not_after > std::numeric_limits<uint64_t>::max() - skew ? std::numeric_limits<uint64_t>::max() : not_after + skew;
  if (now < earliest) return Err{SubnetRejectReason::not_yet_valid};
  if (now >= limit) return Err{SubnetRejectReason::expired};
  return Unit{};
}

Result<AdmittedCredential, SubnetRejectReason> verify_credential_set(const CredentialSet& set,
                                                                     const SubjectKey& expected_subject,
                                                                     const SubnetAuthority& authority,
                                                                     uint32_t topology_epoch,
                                                                     const SubnetFloors& floors, uint64_t now_secs) {
  using R = SubnetRejectReason;
  const SubnetGrant& grant = set.grant;
  if (grant.authority_id != authority.authority_id) return Err{R::wrong_authority};
  if (authority.roots.empty()) return Err{R::unknown_authority};
  if (grant.subject != expected_subject) return Err{R::wrong_subject};
  if (grant.topology_epoch != topology_epoch) return Err{R::wrong_topology_epoch};

  if (!set.issuer_grant) {
    if (!authority.has_root(grant.issuer)) return Err{R::issuer_not_authorized};
    if (auto ok = verify_grant_signature(grant); !ok) return Err{ok.error()};
  } else {
    const IssuerGrant& issuer = *set.issuer_grant;
    if (issuer.authority_id != authority.authority_id) return Err{R::wrong_authority};
    if (issuer.topology_epoch != topology_epoch) return Err{R::wrong_topology_epoch};

    bool root_signed = false;
    if (window_ordered_and_narrow(issuer.not_before, issuer.not_after)) {
      const std::vector<uint8_t> message = issuer.signed_message();
      root_signed = std::any_of(authority.roots.begin(), authority.roots.end(), [&](const RootKey& root) {
        return wire::ed25519_verify_strict(root, message, issuer.signature);
      });
    }
    if (!root_signed) return Err{R::issuer_not_authorized};
    if (issuer.issuer_subject != grant.issuer) return Err{R::issuer_not_authorized};
    if (auto ok = verify_grant_signature(grant); !ok) return Err{ok.error()};
    if (!issuer.scope.is_global() && !grant.subnet.within(issuer.scope)) return Err{R::scope_not_ancestor};
    if ((grant.rights & ~issuer.rights) != 0 || grant.not_before < issuer.not_before ||
        grant.not_after > issuer.not_after) {
      return Err{R::issuer_attenuation_broadened};
    }
    if (auto ok = check_valid_at(now_secs, issuer.not_before, issuer.not_after, kValiditySkewSecs); !ok) {
      return Err{ok.error()};
    }
    if (issuer.generation < subnet_floor_at(floors, authority.authority_id, topology_epoch, issuer.scope)) {
      return Err{R::revoked};
    }
  }

  if (auto ok = check_valid_at(now_secs, grant.not_before, grant.not_after, kValiditySkewSecs); !ok) {
    return Err{ok.error()};
  }
  if (grant.not_after - grant.not_before > authority.max_grant_lifetime_secs) return Err{R::lifetime_too_wide};
  if (grant.generation < subnet_floor_at(floors, authority.authority_id, topology_epoch, grant.subnet)) {
    return Err{R::revoked};
  }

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
