/*
 * Builds NodeAuthorityError values and renders their operator text. Each static constructor sets
 * kind and only the payload fields that kind uses, and leaves the rest at their defaults. text()
 * then switches on kind and formats those same fields, so a constructor and its case must agree on
 * which field holds what. Because unused fields stay at their defaults, the defaulted operator==
 * compares two errors of one kind by their payload alone.
 */
#include "src/adapter/qel/identity/node_authority_error.hpp"

#include "wire/src/hex.hpp"

namespace qel::identity {

using K = NodeAuthorityError::Kind;

// Every constructor here starts from a default error (kind Io) and overwrites kind; this one sets
// only path.
NodeAuthorityError NodeAuthorityError::missing(std::string path) {
  NodeAuthorityError e;
  e.kind = K::Missing;
  e.path = std::move(path);
  return e;
}
NodeAuthorityError NodeAuthorityError::corrupt(std::string path, std::string detail) {
  NodeAuthorityError e;
  e.kind = K::Corrupt;
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}
NodeAuthorityError NodeAuthorityError::unsupported_version(std::string path, uint32_t version) {
  NodeAuthorityError e;
  e.kind = K::UnsupportedVersion;
  e.path = std::move(path);
  e.version = version;
  return e;
}
// org holds the membership's declared org and other_org holds the certificate's issuer; text()
// prints them in that order.
NodeAuthorityError NodeAuthorityError::org_mismatch(const OrgId& declared, const OrgId& issuer) {
  NodeAuthorityError e;
  e.kind = K::OrgMismatch;
  e.org = declared;
  e.other_org = issuer;
  return e;
}
NodeAuthorityError NodeAuthorityError::subject_mismatch(const EntityId& subject, const EntityId& node) {
  NodeAuthorityError e;
  e.kind = K::SubjectMismatch;
  e.entity = subject;
  e.other_entity = node;
  return e;
}
// Only the certificate error's kind is kept, and text() appends its OrgCertError text.
NodeAuthorityError NodeAuthorityError::certificate_invalid(OrgCertError c) {
  NodeAuthorityError e;
  e.kind = K::CertificateInvalid;
  e.cert_error = c;
  return e;
}
NodeAuthorityError NodeAuthorityError::below_revocation_floor(uint32_t generation, uint32_t floor) {
  NodeAuthorityError e;
  e.kind = K::BelowRevocationFloor;
  e.generation = generation;
  e.floor = floor;
  return e;
}
// Reuses org and other_org, this time for the installed org and the candidate org, in the same
// order text() prints them.
NodeAuthorityError NodeAuthorityError::already_owned(const OrgId& installed, const OrgId& candidate) {
  NodeAuthorityError e;
  e.kind = K::AlreadyOwned;
  e.org = installed;
  e.other_org = candidate;
  return e;
}
NodeAuthorityError NodeAuthorityError::permissive_mode(std::string path, uint32_t mode) {
  NodeAuthorityError e;
  e.kind = K::PermissiveMode;
  e.path = std::move(path);
  e.mode = mode;
  return e;
}
// The directory goes into path and the reason into detail, which the UntrustedDirectory text reads
// back.
NodeAuthorityError NodeAuthorityError::untrusted_directory(std::string directory, std::string reason) {
  NodeAuthorityError e;
  e.kind = K::UntrustedDirectory;
  e.path = std::move(directory);
  e.detail = std::move(reason);
  return e;
}
NodeAuthorityError NodeAuthorityError::emission_without_authority() {
  NodeAuthorityError e;
  e.kind = K::EmissionWithoutAuthority;
  return e;
}
NodeAuthorityError NodeAuthorityError::io(std::string path, std::string detail) {
  NodeAuthorityError e;
  e.kind = K::Io;
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}
// The store error is kept whole; its own text() becomes this error's text with no prefix added.
NodeAuthorityError NodeAuthorityError::revocation_store(RevocationStoreError s) {
  NodeAuthorityError e;
  e.kind = K::RevocationStore;
  e.store_error = std::move(s);
  return e;
}
// Only org is set; the message itself explains the collision.
NodeAuthorityError NodeAuthorityError::fleet_root_collision(const OrgId& org) {
  NodeAuthorityError e;
  e.kind = K::FleetRootCollision;
  e.org = org;
  return e;
}

// Every Kind has a case that returns, so the final return is reached only when kind holds a value
// outside the enumerators.
std::string NodeAuthorityError::text() const {
  switch (kind) {
    // The Missing and EmissionWithoutAuthority texts both name the adopt command as the remedy.
    case K::Missing: return fmt::format("authority file missing: {}; run `qel node adopt` to provision", path);
    case K::Corrupt: return fmt::format("authority file corrupt: {} ({})", path, detail);
    case K::UnsupportedVersion: return fmt::format("authority file {} has unsupported version {}", path, version);
    // OrgMismatch and AlreadyOwned print both org keys in full hex.
    case K::OrgMismatch:
      return fmt::format("owner-membership.json declares org {} but its certificate was issued by {}",
                         wire::hex_encode(org), wire::hex_encode(other_org));
    case K::SubjectMismatch:
      return fmt::format("owner certificate names {}, but this node is {}", entity.short_hex(), other_entity.short_hex());
    case K::CertificateInvalid: return fmt::format("owner certificate invalid: {}", cert_error.text());
    case K::BelowRevocationFloor:
      return fmt::format("owner certificate generation {} is below the persisted revocation floor {}", generation, floor);
    case K::AlreadyOwned:
      return fmt::format(
          "node already owned by org {}; refusing adoption by {} (one node one owner). To transfer, remove the WHOLE "
          "authority directory and re-adopt \u2014 deleting only the membership file leaves the previous org's audience "
          "key in place, and the new org's private capabilities would be sealed under a key that org does not control",
          wire::hex_encode(org), wire::hex_encode(other_org));
    case K::PermissiveMode:
      // The mode is printed in octal after a literal 0o, so a mode of 0644 comes out as 0o644.
      return fmt::format(
          "owner audience key {} has permissive mode 0o{:o} (group/other readable); tighten to 0600 \u2014 refusing to "
          "treat a possibly-disclosed audience key as installed",
          path, mode);
    case K::UntrustedDirectory:
      return fmt::format(
          "authority directory {} is not a trusted local boundary: {}; it must be a directory owned by the current "
          "user and not group/other-writable (owner-only 0700) \u2014 refusing to provision or open authority state "
          "inside it",
          path, detail);
    case K::EmissionWithoutAuthority:
      return "owner-cert emission requires an installed node authority; run `qel node adopt` and configure the "
             "authority directory first";
    case K::Io: return fmt::format("authority I/O at {}: {}", path, detail);
    case K::RevocationStore: return store_error.text();
    case K::FleetRootCollision:
      return fmt::format(
          "explicit sensing fleet root collides with the canonical sensing commitment for org {}; installing this "
          "authority would let legacy sensing registrations coalesce with organization rows on a shared interest key "
          "\u2014 refusing (clear or reconfigure sensing_owner_root before adopting this org)",
          wire::hex_encode(org));
  }
  return "node authority error";
}

}  // namespace qel::identity
