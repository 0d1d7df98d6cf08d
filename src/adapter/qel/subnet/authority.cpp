/*
 * Checks a configured authority list and finds authorities and root keys in it by plain byte
 * comparison.
 */
#include "src/adapter/qel/subnet/authority.hpp"

#include <algorithm>
#include <set>

namespace qel::subnet {

// Linear scan; a key matches only when all 32 bytes equal one root.
bool SubnetAuthority::has_root(std::span<const uint8_t, 32> key) const {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const RootKey& r) { return std::equal(r.begin(), r.end(), key.begin()); });
}

Status<SubnetError> validate_subnet_authorities(std::span<const SubnetAuthority> authorities) {
  std::set<AuthorityId> seen_ids;
  for (const SubnetAuthority& a : authorities) {
    // The id is checked before anything else, so a repeated id is reported at its second
    // occurrence, ahead of that entry's other faults.
    if (!seen_ids.insert(a.authority_id).second) return Err{SubnetError(SubnetError::Kind::duplicate_authority)};
    if (a.roots.empty()) return Err{SubnetError(SubnetError::Kind::empty_authority_roots)};
    std::set<RootKey> seen_roots;
    for (const RootKey& r : a.roots) {
      if (!seen_roots.insert(r).second) return Err{SubnetError(SubnetError::Kind::duplicate_authority_root)};
    }
    if (a.max_grant_lifetime_secs == 0) return Err{SubnetError(SubnetError::Kind::zero_grant_lifetime)};
  }
  return Unit{};
}

// Returns the first match, which is the only one in a list that passed validation. The pointer
// lives as long as the list's storage.
const SubnetAuthority* find_authority(std::span<const SubnetAuthority> authorities, std::span<const uint8_t, 32> id) {
  for (const SubnetAuthority& a : authorities) {
    if (std::equal(a.authority_id.begin(), a.authority_id.end(), id.begin())) return &a;
  }
  return nullptr;
}

}  // namespace qel::subnet
