#pragma once
// Every domain label of the system, in one place.
//
// A label is a fixed ASCII string ending in a version. It is used exactly as its user says (as a
// BLAKE2s key, or as the prefix of signed or hashed bytes), never followed by a terminator. Labels
// are part of the wire format: every node must use the same bytes, so a value here never changes;
// a new format gets a new label with a new version.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::wire::labels {

// BLAKE2s key of the node id derived from an entity's public key.
inline constexpr std::string_view kNodeId = "qel-node-id-v1";
static_assert(kNodeId.size() == 14);

// BLAKE2s key of the origin hash derived from an entity's public key.
inline constexpr std::string_view kOrigin = "qel-origin-v1";
static_assert(kOrigin.size() == 13);

// Prefix of the signed message of an organisation certificate.
inline constexpr std::string_view kOrgCert = "qel-org-cert-v1";
static_assert(kOrgCert.size() == 15);

// Prefix of the signing bytes of a capability grant.
inline constexpr std::string_view kCapabilityGrant = "qel-capability-grant-sig-v1";
static_assert(kCapabilityGrant.size() == 27);

// A label's bytes, without a terminator.
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace qel::wire::labels
