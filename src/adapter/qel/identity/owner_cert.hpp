#pragma once
// The check of a node's owner certificate against its membership, its own identity, the persisted
// revocation floors and the time.
//
// Order: config version, declared org vs issuer, subject vs this node, window and signature
// (`verify_org_cert`), skew limit, not yet valid, expired, revocation floor. The first failure is
// returned. A certificate is valid at `now` when not_before - skew <= now < not_after + skew (the
// subtraction saturating at 0, the addition at the largest u64). Pure; thread-safe.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/node_authority_error.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <cstdint>

namespace qel::identity {

// `floors` may be null (no floors to honour).
Status<NodeAuthorityError> verify_owner_cert(const NodeAuthorityConfig& config, const EntityId& node,
                                             const FloorMap* floors, uint64_t now);

// The same at the clock's wall time in whole seconds (0 before the Unix epoch).
Status<NodeAuthorityError> verify_owner_cert_now(const NodeAuthorityConfig& config, const EntityId& node,
                                                 const FloorMap* floors, const Clock& clock = Clock::system());

// Whole seconds since the Unix epoch; 0 before it.
uint64_t unix_seconds(WallTime t);

}  // namespace qel::identity
