#pragma once
// The node's identity tables: the identity-proof challenges pending per peer and the one binding
// table (node id -> entity, origin hash -> node id, node id -> proof session).
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/identity/identity_proof.hpp"

#include <memory>

namespace qel::identity {

struct IdentityTables {
  // Identity proofs only; subnet admission keeps its own challenge table.
  std::shared_ptr<PendingChallenges> challenges;
  std::shared_ptr<IdentityBindingTable> bindings;

  // Every table empty.
  static IdentityTables create();
};

}  // namespace qel::identity
