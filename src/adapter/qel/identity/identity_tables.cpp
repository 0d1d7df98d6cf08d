/*
 * Builds fresh, empty identity tables behind new shared handles, the challenge table serving
 * identity proofs.
 */
#include "src/adapter/qel/identity/identity_tables.hpp"

namespace qel::identity {

IdentityTables IdentityTables::create() {
  return IdentityTables{
      .challenges = std::make_shared<PendingChallenges>(ChallengePurpose::IdentityProof),
      .bindings = std::make_shared<IdentityBindingTable>(),
  };
}

}  // namespace qel::identity
