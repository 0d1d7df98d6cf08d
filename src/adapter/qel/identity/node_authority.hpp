#pragma once
// The node-authority directory: proof that an organisation owns this node.
//
// The directory holds three files that an external adoption step provisions and this system only
// reads: "owner-membership.json" (the owning organisation and its certificate for this node),
// "owner-audience.key" (97 bytes: version 2, then 96 bytes of audience key material whose last 32
// are secret) and "revocation-state.json" (the persisted floors). `NodeAuthority::load` checks them
// in a fixed order and refuses at the first failure with a text that tells the operator what to do.
// The only changes a load makes on disk are the directory's (created 0700 when missing, set to
// 0700) and the revocation state's ".lock" side file. A file larger than its format allows is
// refused unread; the audience key is read straight into a buffer of its exact size, which is
// wiped on every path.
//
// A `NodeAuthority` is immutable and shared by reference counting; any thread may read it. Loading
// blocks on file I/O and the revocation store's advisory lock.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/file_env.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/node_authority_error.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qel::identity {

inline constexpr const char* kOwnerMembershipFile = "owner-membership.json";
inline constexpr const char* kOwnerAudienceKeyFile = "owner-audience.key";
inline constexpr const char* kRevocationStateFile = "revocation-state.json";

inline constexpr std::size_t kAudienceKeyFileLen = 97;
// The largest "owner-membership.json" accepted: its compact form is under 500 bytes, so this leaves
// room for any layout while bounding what a load allocates.
inline constexpr std::size_t kOwnerMembershipMaxBytes = 64 * 1024;
inline constexpr uint8_t kAudienceKeyVersion = 2;

// The 96 bytes after the version byte of "owner-audience.key". The secret part is wiped when the
// record is released.
struct AudienceKey {
  std::array<uint8_t, 64> material{};
  wire::Secret<32> secret;

  // Parses the whole file: a length other than 97 is `Corrupt` ("owner-audience.key", "expected
  // exactly 97 bytes, found {}"); a first byte other than 2 is `UnsupportedVersion`.
  static Result<AudienceKey, NodeAuthorityError> parse(std::span<const uint8_t> file);
};

class NodeAuthority {
 public:
  // Loads and checks `directory` for the node `node`, at the clock's wall time, with every file
  // operation through `env`.
  static Result<std::shared_ptr<const NodeAuthority>, NodeAuthorityError> load(const std::string& directory,
                                                                               const EntityId& node,
                                                                               const Clock& clock = Clock::system(),
                                                                               FileEnv& env = FileEnv::system());

  NodeAuthority(std::string directory, NodeAuthorityConfig config, AudienceKey audience_key,
                std::shared_ptr<RevocationCore> store)
      : directory_(std::move(directory)),
        config_(std::move(config)),
        audience_key_(std::move(audience_key)),
        store_(std::move(store)) {}

  const std::string& directory() const { return directory_; }  // normalised
  const NodeAuthorityConfig& config() const { return config_; }
  const AudienceKey& audience_key() const { return audience_key_; }
  const std::shared_ptr<RevocationCore>& revocation_store() const { return store_; }

 private:
  std::string directory_;
  NodeAuthorityConfig config_;
  AudienceKey audience_key_;
  std::shared_ptr<RevocationCore> store_;
};

// Passes success through; turns an authority error into the node's start error
// ("owner-cert emission: {}").
Status<adapter::AdapterError> owner_cert_emission_error(const Status<NodeAuthorityError>& emission);

// The owner certificate a node may attach to what it announces, or nothing (never why): the
// emission switch must be on, the authority's skew at most 300, the certificate's window and
// signature valid and `now` inside the window; with a store, the store must not be poisoned and no
// floor for (org, subject) may exceed the certificate's generation.
std::optional<OrgCert> owner_cert_for_emission(bool emission_switch, const NodeAuthority& authority,
                                               const std::shared_ptr<RevocationCore>& store, uint64_t now);

}  // namespace qel::identity
