#pragma once
// Subnet grants and the credential sets that carry them.
//
// A `SubnetGrant` (198 bytes) admits one subject to one subnet with some of the three rights; it is
// signed by a root key of the authority (a direct credential set, 199 bytes with its type byte 1)
// or by a delegated issuer whose `IssuerGrant` (158 bytes) a root signed (a delegated credential
// set, 357 bytes with its type byte 2). Wire layouts, little-endian:
//
//   SubnetGrant:  0 version (1) | 1 authority id (32) | 33 subnet (u32) | 37 epoch (u32) |
//                 41 issuer key (32) | 73 subject (32) | 105 rights (1..7) | 106 generation (u32) |
//                 110 not before (u64) | 118 not after (u64) | 126 serial (u64) | 134 signature (64)
//   IssuerGrant:  0 version (1) | 1 authority id (32) | 33 scope (u32) | 37 epoch (u32) |
//                 41 issuer subject key (32) | 73 rights (1..7) | 74 generation (u32) |
//                 78 not before (u64) | 86 not after (u64) | 94 signature (64)
//
// Each signature covers its label followed by the record's bytes before the signature. Windows are
// wall-clock seconds; checks against the clock allow 60 seconds of skew on both sides, and no
// record may span more than 30 days (2,592,000 seconds). Pure functions apart from the floor
// lookups; thread-safe.

#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::subnet {

inline constexpr std::size_t kSubnetGrantLen = 198;
inline constexpr std::size_t kIssuerGrantLen = 158;
inline constexpr std::size_t kDirectCredentialSetLen = 199;
inline constexpr std::size_t kDelegatedCredentialSetLen = 357;
inline constexpr uint8_t kCredentialVersion = 1;
inline constexpr uint64_t kMaxRecordLifetimeSecs = 2'592'000;
inline constexpr uint64_t kValiditySkewSecs = 60;

using Digest = std::array<uint8_t, 32>;

struct SubnetGrant {
  AuthorityId authority_id{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  RootKey issuer{};        // the key that signed this grant
  SubjectKey subject{};    // the entity admitted
  uint8_t rights = 0;      // 1 to 7
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t serial = 0;     // carried and signed, not interpreted
  Signature signature{};

  std::array<uint8_t, kSubnetGrantLen> encode() const;
  // The grant label followed by bytes 0 to 133.
  std::vector<uint8_t> signed_message() const;

  friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

struct IssuerGrant {
  AuthorityId authority_id{};
  SubnetId scope;               // grants under it must lie within this subnet (global: any)
  uint32_t topology_epoch = 0;
  RootKey issuer_subject{};     // the delegated issuer's key
  uint8_t rights = 0;           // 1 to 7: the most a grant under it may carry
  uint32_t generation = 0;      // compared with the subnet floor at the scope
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};

  std::array<uint8_t, kIssuerGrantLen> encode() const;
  // The issuer-grant label followed by bytes 0 to 93.
  std::vector<uint8_t> signed_message() const;

  friend bool operator==(const IssuerGrant&, const IssuerGrant&) = default;
};

// Direct when `issuer_grant` is empty, delegated otherwise.
struct CredentialSet {
  std::optional<IssuerGrant> issuer_grant;
  SubnetGrant grant;

  bool delegated() const { return issuer_grant.has_value(); }
  friend bool operator==(const CredentialSet&, const CredentialSet&) = default;
};

// What a successful verification admits.
struct AdmittedCredential {
  AuthorityId authority_id{};
  SubjectKey subject{};
  Digest credential_set_digest{};
  uint64_t not_after = 0;
  uint64_t floor_change_count = 0;  // of the authority at verification time
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;
  uint8_t rights = 0;

  friend bool operator==(const AdmittedCredential&, const AdmittedCredential&) = default;
};

// Refusals: invalid_format (empty, unknown type, wrong length, a version other than 1),
// invalid_rights (a rights mask outside 1 to 7), invalid_validity_window (not before not below not
// after); a delegated set is checked issuer grant first. Never reads past its input.
Result<CredentialSet, SubnetRejectReason> decode_subnet_admission_message(std::span<const uint8_t> bytes);

// The 199 or 357 wire bytes.
std::vector<uint8_t> encode_subnet_admission_message(const CredentialSet& set);

// Keyed BLAKE2s-256 under the credential-set label over the encoded set.
Digest credential_set_digest(const CredentialSet& set);

// The grant's window is ordered (invalid_validity_window) and at most 30 days wide
// (lifetime_too_wide), and its signature verifies with its issuer key (invalid_signature).
Status<SubnetRejectReason> verify_grant_signature(const SubnetGrant& grant);

// Verifies a credential set against the authority, the node's topology epoch, the floors and the
// wall clock (`now_secs`, seconds since the Unix epoch): authority and subject, epoch, a root
// signer (direct) or a root-signed issuer grant that the grant attenuates (delegated), validity
// windows with 60 s skew, the authority's maximum grant lifetime, and the subnet floors.
Result<AdmittedCredential, SubnetRejectReason> verify_credential_set(const CredentialSet& set,
                                                                     const SubjectKey& expected_subject,
                                                                     const SubnetAuthority& authority,
                                                                     uint32_t topology_epoch,
                                                                     const SubnetFloors& floors, uint64_t now_secs);

// Validity at `now` with the skew tolerance: not_before - skew <= now (else not_yet_valid) and
// now < not_after + skew (else expired), the subtraction saturating at 0 and the addition at the
// largest u64.
Status<SubnetRejectReason> check_valid_at(uint64_t now, uint64_t not_before, uint64_t not_after, uint64_t skew);

}  // namespace qel::subnet
