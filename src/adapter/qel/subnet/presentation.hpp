#pragma once
// The presentation a requester signs to bind its credential set to a verifier's challenge, to the
// session between the two nodes and to the verifier. 238 bytes, little-endian:
//
//   0 version (1) | 1 presenter key (32) | 33 credential-set digest (32) | 65 session id (u64) |
//   73 verifier entity id (32) | 105 challenge (32) | 137 authority id (32) |
//   169 requested subnet (u32) | 173 requested rights (1..7) | 174 signature (64)
//
// The signature, by the presenter key, covers the presentation label followed by bytes 0 to 173.
// Pure functions, thread-safe.

#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::subnet {

inline constexpr std::size_t kPresentationLen = 238;

struct Presentation {
  std::array<uint8_t, 32> presenter{};  // the requester's entity id
  Digest credential_set_digest{};
  uint64_t session_id = 0;
  std::array<uint8_t, 32> verifier{};
  std::array<uint8_t, 32> challenge{};
  AuthorityId authority_id{};
  SubnetId requested_subnet;
  uint8_t requested_rights = 0;
  Signature signature{};

  std::array<uint8_t, kPresentationLen> encode() const;
  // Nothing unless exactly 238 bytes with version 1 and rights 1 to 7.
  static std::optional<Presentation> decode(std::span<const uint8_t> bytes);
  // The presentation label followed by bytes 0 to 173 (200 bytes).
  std::vector<uint8_t> signed_message() const;

  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// The presenter key is a valid Ed25519 key and the signature verifies, else invalid_signature.
Status<SubnetRejectReason> verify_presentation_signature(const Presentation& presentation);

}  // namespace qel::subnet
