#pragma once
// An authority directory as an adoption step leaves it for a node: "owner-membership.json" with a
// certificate of organisation `org` for the node, an owner-audience key file (version 2, bytes
// 0x11) and a revocation state without floors.

#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "tests/support/fs_helpers.hpp"
#include "wire/src/crypto/ed25519.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::mesh::test {

struct AuthorityDirSpec {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 4;
  uint64_t skew_secs = 0;
};

// Creates `dir` (0700) and writes the three files; returns `dir`.
inline std::string provision_authority_dir(const std::string& dir, const wire::Ed25519SigningKey& org,
                                           const identity::EntityId& node, const AuthorityDirSpec& wanted) {
  qel::test::make_dir(dir, 0700);
  identity::OrgCert cert;
  cert.subject = node;
  cert.not_before = wanted.not_before;
  cert.not_after = wanted.not_after;
  cert.generation = wanted.generation;
  cert.sign(org);
  qel::test::write_file(dir + "/" + identity::kOwnerMembershipFile,
                        identity::serialize_node_authority_config({1, org.public_key(), cert, wanted.skew_secs}));
  std::vector<uint8_t> key(identity::kAudienceKeyFileLen, 0x11);
  key[0] = identity::kAudienceKeyVersion;
  qel::test::write_bytes(dir + "/" + identity::kOwnerAudienceKeyFile, key);
  qel::test::write_file(dir + "/" + identity::kRevocationStateFile, identity::serialize_persisted_state_file({1, {}}));
  return dir;
}

}  // namespace qel::mesh::test
