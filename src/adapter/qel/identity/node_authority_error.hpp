#pragma once
// The failure of loading, checking or installing a node authority. Every variant prints the
// operator-facing text that says what is wrong and what to do.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>

namespace qel::identity {

struct NodeAuthorityError {
  // The order is fixed.
  enum class Kind {
    Missing,                   // path
    Corrupt,                   // path, detail
    UnsupportedVersion,        // path, version
    OrgMismatch,               // org (declared), other_org (issuer)
    SubjectMismatch,           // entity (certificate subject), other_entity (this node)
    CertificateInvalid,        // cert_error
    BelowRevocationFloor,      // generation, floor
    AlreadyOwned,              // org (installed), other_org (candidate)
    PermissiveMode,            // path, mode
    UntrustedDirectory,        // path, detail (reason)
    EmissionWithoutAuthority,  // nothing
    Io,                        // path, detail
    RevocationStore,           // store_error
    FleetRootCollision,        // org
  };

  Kind kind = Kind::Io;
  std::string path;
  std::string detail;
  uint32_t version = 0;
  OrgId org{};
  OrgId other_org{};
  EntityId entity;
  EntityId other_entity;
  OrgCertError cert_error;
  uint32_t generation = 0;
  uint32_t floor = 0;
  uint32_t mode = 0;
  RevocationStoreError store_error;

  static NodeAuthorityError missing(std::string path);
  static NodeAuthorityError corrupt(std::string path, std::string detail);
  static NodeAuthorityError unsupported_version(std::string path, uint32_t version);
  static NodeAuthorityError org_mismatch(const OrgId& declared, const OrgId& issuer);
  static NodeAuthorityError subject_mismatch(const EntityId& subject, const EntityId& node);
  static NodeAuthorityError certificate_invalid(OrgCertError e);
  static NodeAuthorityError below_revocation_floor(uint32_t generation, uint32_t floor);
  static NodeAuthorityError already_owned(const OrgId& installed, const OrgId& candidate);
  static NodeAuthorityError permissive_mode(std::string path, uint32_t mode);
  static NodeAuthorityError untrusted_directory(std::string directory, std::string reason);
  static NodeAuthorityError emission_without_authority();
  static NodeAuthorityError io(std::string path, std::string detail);
  static NodeAuthorityError revocation_store(RevocationStoreError e);
  static NodeAuthorityError fleet_root_collision(const OrgId& org);

  std::string text() const;
  friend bool operator==(const NodeAuthorityError&, const NodeAuthorityError&) = default;
};

}  // namespace qel::identity
