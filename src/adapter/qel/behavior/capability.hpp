#pragma once
// The capability announcement: the signed statement a node makes about itself (who it is, what it
// offers, for how long, whom it admits, its owner certificate and its addresses), sent to peers as
// compact JSON.
//
// JSON form (`to_json`): one object without whitespace, members in field order. The six required
// members are always written; "signature" and "owner_cert" as lowercase hex, "hop_count" only when
// not 0, the three allowed lists only when not empty (subnets and groups as arrays of byte values),
// every other optional member only when present. Strings use the canonical writer's escaping.
//
// Reading (`from_json`) is strict: one object (members in any order, a repeated known member fails,
// unknown members are skipped and not kept) or the positional form (an array of 6 to 17 values in
// field order), followed by nothing but whitespace. Hex is accepted in either case. Absent optional
// members take their defaults; null stands for absent where the member is optional, never for
// "hop_count" or the lists. An allowed list of more than 64 entries fails the whole record. No
// failure reason reaches the caller.
//
// Signing covers the transcript (`signed_payload`): the JSON form without "signature" and
// "hop_count", with no label in front. Receivers recompute it from their parsed copy, so member
// order, spacing and hex case of the received text do not matter, and a relay may raise the hop
// count without touching the signature.
//
// Plain values; every function is pure and thread-safe except that `verified_owner` with a
// `Clock` reads that clock.

#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/owner_binding.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::behavior {

inline constexpr std::size_t kMaxAllowedEntries = 64;

using SubnetBytes = std::array<uint8_t, 16>;
using GroupBytes = std::array<uint8_t, 32>;

enum class SignatureCheck {
  Verified,     // signed, and the signature verifies strictly over the transcript
  InvalidKey,   // signed, but entity_id is not an Ed25519 point
  NotVerified,  // unsigned, or the signature does not verify
};

struct CapabilityAnnouncement {
  uint64_t node_id = 0;
  identity::EntityId entity_id;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;  // wall clock at building, since the Unix epoch
  uint32_t ttl_secs = 0;
  CapabilitySet capabilities;
  std::optional<wire::Ed25519Signature> signature;
  uint8_t hop_count = 0;
  std::optional<wire::SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<SubnetBytes> allowed_subnets;
  std::vector<GroupBytes> allowed_groups;
  std::optional<identity::OrgCert> owner_cert;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  std::optional<std::string> rtc_bootstrap;
  std::optional<wire::SocketAddr> rtc_addr;
  std::optional<std::string> rtc_stun_addr;

  friend bool operator==(const CapabilityAnnouncement&, const CapabilityAnnouncement&) = default;

  // A deep copy (every member is a value).
  CapabilityAnnouncement clone() const { return *this; }

  std::string to_json() const;
  static std::optional<CapabilityAnnouncement> from_json(std::string_view text);
  static std::optional<CapabilityAnnouncement> from_json(std::span<const uint8_t> bytes);
  // The same reading with the decoding error's text, for tests and diagnostics.
  static Result<CapabilityAnnouncement, std::string> parse(std::string_view text);

  // The signed transcript (UTF-8 JSON text): what the announcing node signs with its entity key.
  // Cannot fail.
  std::string signed_payload() const;

  SignatureCheck verify_signature() const;

  // The owner binding when every check holds: `signature_verified` is the caller's statement that
  // the announcement carries a signature that verified; the certificate's subject is `entity_id`;
  // `node_id` is derived from `entity_id`; the certificate's window is positive and at most
  // MAX_ORG_CERT_TTL_SECS; its signature verifies strictly under its organisation key;
  // not_before <= now < not_after; and, when `floors` is given, its generation is not below the
  // floor of (organisation, subject). `now` is in whole seconds since the Unix epoch.
  std::optional<identity::OwnerBinding> verified_owner(bool signature_verified, const identity::FloorMap* floors,
                                                       uint64_t now) const;
  // The same at the clock's wall time (0 before the Unix epoch).
  std::optional<identity::OwnerBinding> verified_owner(bool signature_verified, const identity::FloorMap* floors,
                                                       const Clock& clock) const;
};

}  // namespace qel::behavior
