#pragma once
// Organisation certificates and capability grants: their formats, signed bytes and checks.
//
// An organisation is named by an Ed25519 public key (`OrgId`). An `OrgCert` (156 bytes on the wire)
// binds that key to one node's `EntityId` for a window of time under a generation number; a
// `CapabilityGrant` gives a second organisation's nodes rights over the issuer's nodes. The checks
// run in a fixed order and return the first failure as an `OrgCertError`; signatures are verified
// strictly (canonical S, no small-order key or R). Pure functions, thread-safe; no clock is read
// here (callers pass the time).

#include "src/adapter/qel/identity/entity_id.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::identity {

using OrgId = std::array<uint8_t, 32>;

inline constexpr uint64_t MAX_ORG_CERT_TTL_SECS = 63072000;   // two years
inline constexpr uint64_t MAX_TOKEN_CLOCK_SKEW_SECS = 300;
inline constexpr uint64_t MAX_GRANT_WINDOW_SECS = 2592000;    // 30 days

inline constexpr std::size_t kOrgCertLen = 156;
inline constexpr std::size_t kOrgCertSignedLen = 107;
inline constexpr std::size_t kGrantSigningLen = 281;

inline constexpr uint32_t kRightDiscover = 1u << 0;
inline constexpr uint32_t kKnownRights = 0x3;

// One byte, shared by certificates, grants and revocation bundles. The codes are stable.
struct OrgCertError {
  enum class Kind : uint8_t {
    InvalidWireFormat = 0,
    InvalidOrgKey = 1,
    InvalidSignature = 2,
    ZeroTtl = 3,
    TtlTooLong = 4,
    WindowReversed = 5,
    SkewTooLarge = 6,
    NotYetValid = 7,
    Expired = 8,
    TooManyFloors = 9,
    FloorsNotCanonical = 10,
    ZeroGrantId = 11,
    DiscoverBindingMismatch = 12,
    UnknownRights = 13,
    EmptyRights = 14,
    AnyNodeOwnedByNotIssuer = 15,
  };

  Kind kind = Kind::InvalidWireFormat;

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  static std::optional<OrgCertError> from_code(uint8_t code);

  std::string text() const;
  friend bool operator==(const OrgCertError&, const OrgCertError&) = default;
};

struct OrgCert {
  OrgId org{};
  EntityId subject;
  uint64_t not_before = 0;
  uint64_t not_after = 0;  // exclusive, before the skew allowance
  uint32_t generation = 0;
  uint64_t aux = 0;
  wire::Ed25519Signature signature{};

  // Accepts exactly 156 bytes; any other length is `InvalidWireFormat`. Nothing is verified.
  static Result<OrgCert, OrgCertError> decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, kOrgCertLen> encode() const;

  // The certificate label followed by bytes 0..91 of the wire form.
  std::array<uint8_t, kOrgCertSignedLen> signed_message() const;

  // Fills `org` with the key's public key and `signature` over the signed message.
  void sign(const wire::Ed25519SigningKey& org_key);

  friend bool operator==(const OrgCert&, const OrgCert&) = default;
};

// A certificate from its hex text, digits in either case (the form of the membership file and of
// capability announcements): the hex decoder's text for malformed digits, "invalid wire format"
// for a length other than 156 bytes. Nothing is verified.
Result<OrgCert, std::string> deserialize_owner_cert(std::string_view hex);

// Window (reversed, then too long), then the org key, then the signature. No clock.
Status<OrgCertError> verify_org_cert(const OrgCert& cert);

// Whether `now` lies in [not_before - skew, not_after + skew), saturating at both ends: the
// `NotYetValid` / `Expired` verdict, or success.
Status<OrgCertError> check_cert_window(const OrgCert& cert, uint64_t skew, uint64_t now);

struct GrantTarget {
  enum class Kind : uint8_t { Node = 1, AnyNodeOwnedBy = 2 };
  Kind kind = Kind::Node;
  std::array<uint8_t, 32> key{};  // the node's key, or the owning org
  friend bool operator==(const GrantTarget&, const GrantTarget&) = default;
};

struct CapabilityGrant {
  std::array<uint8_t, 32> grant_id{};
  OrgId issuer_org{};
  OrgId grantee_org{};
  std::array<uint8_t, 32> capability_commitment{};
  uint32_t rights = 0;
  GrantTarget target;
  std::optional<std::array<uint8_t, 64>> discovery_binding;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t aux = 0;
  wire::Ed25519Signature signature{};

  // The grant label, then every field but the signature (281 bytes).
  std::array<uint8_t, kGrantSigningLen> signing_bytes() const;

  // Window, grant id, rights, binding, target, then key and signature. No clock.
  Status<OrgCertError> validate() const;

  // Fills `issuer_org` with the key's public key and `signature` over the signing bytes.
  void sign(const wire::Ed25519SigningKey& issuer_key);

  friend bool operator==(const CapabilityGrant&, const CapabilityGrant&) = default;
};

}  // namespace qel::identity
