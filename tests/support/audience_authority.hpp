#pragma once
// An installed node authority for organisation-audience tests: organisation `org`'s owner
// certificate for the node whose entity key is `testing::key_of(subject)`, valid for a day either
// side of `around_unix` (the manual clock's wall time by default), installed with an empty
// revocation store. Header-only.
//
//   install_audience_authority(node.tables->authority, audience_authority(1, 0x33));
//   sensing::org_audience_key_for(testing::key_of(1).public_key())   // that organisation's key

#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "tests/support/test_keys.hpp"

#include <cstdint>
#include <memory>

namespace qel::test {

inline constexpr uint64_t kAudienceCertAround = 1'767'225'600;  // ManualClock's wall start

inline std::shared_ptr<const identity::NodeAuthority> audience_authority(uint8_t org, uint8_t subject,
                                                                         uint64_t around_unix = kAudienceCertAround) {
  identity::OrgCert cert;
  cert.subject = identity::EntityId(testing::key_of(subject).public_key());
  cert.not_before = around_unix - 86'400;
  cert.not_after = around_unix + 86'400;
  cert.generation = 4;
  cert.sign(testing::key_of(org));
  return std::make_shared<const identity::NodeAuthority>(
      "/tmp/qel-audience-test-authority",
      identity::NodeAuthorityConfig{1, testing::key_of(org).public_key(), cert, 0}, identity::AudienceKey{}, nullptr);
}

// Installs `authority` (a new object each time: a replacement even with equal contents) with an
// empty revocation store, and moves the authority counter on.
inline void install_audience_authority(const mesh::AuthorityTables& tables,
                                       std::shared_ptr<const identity::NodeAuthority> authority) {
  tables.installed_authority->store(std::move(authority));
  tables.installed_store->store(std::make_shared<identity::RevocationCore>(
      "/tmp/qel-audience-test-revocation.json", identity::StoreKey::identity(77, 1), identity::FloorMap{}));
  tables.changes->fetch_add(1);
}

}  // namespace qel::test
