/*
 * Reads and checks the node-authority directory, and decides which owner certificate a node may
 * attach to what it announces. `NodeAuthority::load` normalises the path, checks the directory,
 * then takes the membership file, the audience key and the revocation store in that order,
 * returning at the first failure. Only after all three succeed is the owner certificate verified
 * against the store's current floors and the clock, and the shared authority built.
 * `owner_cert_for_emission` repeats the certificate checks at emission time and reports no reason
 * when it withholds one.
 */
#include "src/adapter/qel/identity/node_authority.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/identity/secure_file.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace qel::identity {

namespace {

// Both the size taken from the file's status and `AudienceKey::parse` report a wrong length
// through this, so the operator sees one message either way.
NodeAuthorityError wrong_key_length(uint64_t found) {
  return NodeAuthorityError::corrupt(kOwnerAudienceKeyFile,
                                     fmt::format("expected exactly {} bytes, found {}", kAudienceKeyFileLen, found));
}

}  // namespace

Result<AudienceKey, NodeAuthorityError> AudienceKey::parse(std::span<const uint8_t> file) {
  // The length is checked first, so file[0] is read only from a span of exactly 97 bytes, never
  // from an empty or short one.
  if (file.size() != kAudienceKeyFileLen) return wrong_key_length(file.size());
  if (file[0] != kAudienceKeyVersion) return NodeAuthorityError::unsupported_version(kOwnerAudienceKeyFile, file[0]);
  AudienceKey key;
  // Layout: byte 0 is the version, bytes 1..64 the material, bytes 65..96 the secret; 1 + 64 + 32
  // = 97, so both copies stay inside the span.
  std::copy_n(file.data() + 1, 64, key.material.begin());
  std::copy_n(file.data() + 65, 32, key.secret.data());
  return key;
}

Result<std::shared_ptr<const NodeAuthority>, NodeAuthorityError> NodeAuthority::load(const std::string& directory,
                                                                                     const EntityId& node,
                                                                                     const Clock& clock,
                                                                                     FileEnv& env) {
  auto normalized = normalize_path(directory, env);
  if (!normalized) {
    return NodeAuthorityError::io(directory, fmt::format("normalize authority directory: {}", normalized.error().text()));
  }
  const std::string& dir = *normalized;
  // A root directory already ends in a slash, so "/" yields "/owner-membership.json" rather than a
  // doubled slash.
  const std::string base = dir == "/" ? dir : dir + "/";
  const std::string membership_path = base + kOwnerMembershipFile;
  const std::string key_path = base + kOwnerAudienceKeyFile;
  const std::string state_path = base + kRevocationStateFile;

  // The directory is checked before any file in it is opened; an untrusted directory maps to its
  // own error kind, everything else to an I/O error.
  if (auto trusted = ensure_authority_directory(dir, env); !trusted) {
    const FileError& e = trusted.error();
    if (e.kind == FileError::Kind::UntrustedDirectory) return NodeAuthorityError::untrusted_directory(dir, e.detail);
    return NodeAuthorityError::io(dir, e.text());
  }

  // Owner membership.
  auto membership_file = open_authority_file(membership_path, env);
  if (!membership_file) {
    // A missing file is told apart from other open failures so the operator learns it was never
    // provisioned.
    if (membership_file.error().not_found()) return NodeAuthorityError::missing(membership_path);
    return NodeAuthorityError::io(membership_path, membership_file.error().text());
  }
  auto membership_bytes = read_to_end(membership_file->get(), kOwnerMembershipMaxBytes, env);
  if (!membership_bytes) return NodeAuthorityError::io(membership_path, membership_bytes.error().text());
  // The handle is let go as soon as the bytes are in memory, before any parsing.
  membership_file->reset();
  auto config = parse_node_authority_config(
      std::string_view(reinterpret_cast<const char*>(membership_bytes->data()), membership_bytes->size()));
  if (!config) return NodeAuthorityError::corrupt(membership_path, config.error());
  if (config->version != kNodeAuthorityConfigVersion) {
    return NodeAuthorityError::unsupported_version(membership_path, config->version);
  }

  // Owner audience key: its length is known from the file's status, so it is read straight into a
  // buffer of its exact size that wipes itself, and never into one that grows.
  auto key_file = open_authority_file(key_path, env);
  if (!key_file) {
    if (key_file.error().not_found()) return NodeAuthorityError::missing(key_path);
    return NodeAuthorityError::io(key_path, key_file.error().text());
  }
  auto st = env.fstat(key_file->get());
  if (!st) return NodeAuthorityError::io(key_path, st.error().text());
  // Any group or other permission bit refuses the key before it is read; the reported mode keeps
  // only the permission bits, so mode 0100644 is reported as 0644.
  if ((st->st_mode & 077) != 0) return NodeAuthorityError::permissive_mode(key_path, st->st_mode & 0777);
  // A negative size from the status is reported as 0 rather than being cast to a huge unsigned
  // count.
  if (st->st_size != static_cast<off_t>(kAudienceKeyFileLen)) {
    return wrong_key_length(static_cast<uint64_t>(std::max<off_t>(st->st_size, 0)));
  }
  wire::Secret<kAudienceKeyFileLen> key_bytes;
  if (auto read = read_secret_exactly(key_file->get(), key_bytes.span(), env); !read) {
    return NodeAuthorityError::io(key_path, read.error().text());
  }
  key_file->reset();
  // The length check repeated inside `parse` cannot fail here; what it still adds is the version
  // check.
  auto audience_key = AudienceKey::parse(key_bytes.span());
  if (!audience_key) return audience_key.error();

  // Revocation state.
  auto store = RevocationStore::open(state_path, env);
  if (!store) return NodeAuthorityError::revocation_store(store.error());

  // Owner certificate against this node, the floors and the time.
  const auto floors = (*store)->current_floors();
  // The certificate is checked against the floors of the store just opened and the clock; its
  // error is returned unchanged.
  if (auto verified = verify_owner_cert_now(*config, node, floors.get(), clock); !verified) return verified.error();

  return std::make_shared<const NodeAuthority>(dir, std::move(*config), std::move(*audience_key), std::move(*store));
}

Status<adapter::AdapterError> owner_cert_emission_error(const Status<NodeAuthorityError>& emission) {
  if (emission) return Unit{};
  return adapter::AdapterError::fatal(fmt::format("owner-cert emission: {}", emission.error().text()));
}

std::optional<OrgCert> owner_cert_for_emission(bool emission_switch, const NodeAuthority& authority,
                                               const std::shared_ptr<RevocationCore>& store, uint64_t now) {
  if (!emission_switch) return std::nullopt;
  const NodeAuthorityConfig& config = authority.config();
  const uint64_t skew = config.verification_skew_secs;
  // A skew above the token limit withholds the certificate rather than raising an error.
  if (skew > MAX_TOKEN_CLOCK_SKEW_SECS) return std::nullopt;
  const OrgCert& cert = config.owner_cert;
  if (!verify_org_cert(cert)) return std::nullopt;
  if (!check_cert_window(cert, skew, now)) return std::nullopt;
  if (store) {
    // A poisoned store withholds the certificate before its floors are consulted.
    if (store_poison_status(store).poisoned) return std::nullopt;
    const auto floors = store->current_floors();
    // Only a floor strictly above the generation withholds it: floor 3 with generation 3 emits,
    // floor 4 withholds; no floor for (org, subject) emits.
    if (auto it = floors->find(FloorKey{cert.org, cert.subject}); it != floors->end() && it->second > cert.generation) {
      return std::nullopt;
    }
  }
  return cert;
}

}  // namespace qel::identity
