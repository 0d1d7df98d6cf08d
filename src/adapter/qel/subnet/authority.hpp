#pragma once
// A configured subnet authority: the root keys that may sign its records, grants and issuer grants,
// the id that names it in every record, and the widest grant lifetime it accepts.
//
// A node holds an ordered list of them, shared read-only. `validate_subnet_authorities` is the
// check the console runs on that list before the node is built.

#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::subnet {

using AuthorityId = std::array<uint8_t, 32>;
using RootKey = wire::Ed25519PublicKey;

struct SubnetAuthority {
  std::vector<RootKey> roots;
  AuthorityId authority_id{};
  uint64_t max_grant_lifetime_secs = 0;  // must not be 0

  // True when `key` is one of the roots (byte comparison).
  bool has_root(std::span<const uint8_t, 32> key) const;

  friend bool operator==(const SubnetAuthority&, const SubnetAuthority&) = default;
};

// Checks each authority in list order and returns the first failure: an authority id seen before
// (duplicate_authority), no roots (empty_authority_roots), a root listed twice
// (duplicate_authority_root), a maximum grant lifetime of 0 (zero_grant_lifetime).
Status<SubnetError> validate_subnet_authorities(std::span<const SubnetAuthority> authorities);

// The first authority whose id equals `id`, or nullptr.
const SubnetAuthority* find_authority(std::span<const SubnetAuthority> authorities, std::span<const uint8_t, 32> id);

}  // namespace qel::subnet
