/*
 * Checks a node's owner certificate against its membership config, this node's id, optional
 * revocation floors and a given time, and returns the first failure as a NodeAuthorityError. The
 * _now variant only converts the clock's wall time to seconds and passes it on.
 */
#include "src/adapter/qel/identity/owner_cert.hpp"

namespace qel::identity {

Status<NodeAuthorityError> verify_owner_cert(const NodeAuthorityConfig& config, const EntityId& node,
                                             const FloorMap* floors, uint64_t now) {
  const OrgCert& cert = config.owner_cert;
  // Only a version exactly equal to kNodeAuthorityConfigVersion is accepted.
  if (config.version != kNodeAuthorityConfigVersion) {
    return NodeAuthorityError::unsupported_version("owner-membership.json", config.version);
  }
  if (config.owner_org != cert.org) return NodeAuthorityError::org_mismatch(config.owner_org, cert.org);
  if (cert.subject != node) return NodeAuthorityError::subject_mismatch(cert.subject, node);
  if (auto verified = verify_org_cert(cert); !verified) {
    return NodeAuthorityError::certificate_invalid(verified.error());
  }
  const uint64_t skew = config.verification_skew_secs;
  // The skew is bounded before it widens the window, so the window grows by at most 300 seconds on
  // each side.
  if (skew > MAX_TOKEN_CLOCK_SKEW_SECS) {
    return NodeAuthorityError::certificate_invalid(OrgCertError{OrgCertError::Kind::SkewTooLarge});
  }
  if (auto in_window = check_cert_window(cert, skew, now); !in_window) {
    return NodeAuthorityError::certificate_invalid(in_window.error());
  }
  if (floors != nullptr) {
    // The floor is looked up by issuer and subject. A generation equal to the floor passes:
    // generation 4 fails against floor 5, but generation 5 passes.
    if (auto it = floors->find(FloorKey{cert.org, cert.subject}); it != floors->end() && cert.generation < it->second) {
      return NodeAuthorityError::below_revocation_floor(cert.generation, it->second);
    }
  }
  return Unit{};
}

// Integer division drops the fraction, so 1999999999 ns gives 1 second.
uint64_t unix_seconds(WallTime t) { return unix_nanos(t) / 1'000'000'000ull; }

Status<NodeAuthorityError> verify_owner_cert_now(const NodeAuthorityConfig& config, const EntityId& node,
                                                 const FloorMap* floors, const Clock& clock) {
  return verify_owner_cert(config, node, floors, unix_seconds(clock.wall()));
}

}  // namespace qel::identity
