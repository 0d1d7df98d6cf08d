#pragma once
// A node-authority directory's files, valid for the fixed node at the fixed time: what the seed
// generator writes and what the loader targets check against. Org key 0x01, node key 0x02, the
// tests' deterministic keys; the certificate is valid for an hour either side of `kAuthorityNow`.

#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "tests/support/test_keys.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::fuzzing {

inline constexpr uint64_t kAuthorityNow = 1'800'000'000;

inline identity::EntityId authority_node() { return identity::EntityId(testing::key_of(2).public_key()); }

inline identity::OrgCert owner_cert(uint32_t generation = 4) {
  identity::OrgCert c;
  c.subject = authority_node();
  c.not_before = kAuthorityNow - 3600;
  c.not_after = kAuthorityNow + 3600;
  c.generation = generation;
  c.sign(testing::key_of(1));
  return c;
}

inline std::string owner_membership_json(uint32_t generation = 4, uint64_t skew = 0) {
  return identity::serialize_node_authority_config(
      identity::NodeAuthorityConfig{identity::kNodeAuthorityConfigVersion, testing::key_of(1).public_key(),
                                    owner_cert(generation), skew});
}

inline std::vector<uint8_t> audience_key_file() {
  std::vector<uint8_t> bytes(identity::kAudienceKeyFileLen);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  bytes[0] = identity::kAudienceKeyVersion;
  return bytes;
}

// Floors for the owner's org: the node's own (at `node_floor`, 0 for none) and another member's.
inline std::string revocation_state_json(uint32_t node_floor) {
  identity::PersistedStateFile file{identity::kRevocationStateVersion, {}};
  const identity::OrgId org = testing::key_of(1).public_key();
  if (node_floor != 0) file.floors.push_back({org, authority_node(), node_floor});
  file.floors.push_back({org, identity::EntityId(testing::key_of(9).public_key()), 3});
  return identity::serialize_persisted_state_file(file);
}

}  // namespace qel::fuzzing
