#pragma once
// How a migrating daemon's identity travels with its snapshot: sealed by the source for the
// target's public key, opened by the target. Supplied by the node that runs the migration handler;
// without one, targets use the identity their daemon factory provides.

#include "src/adapter/qel/grivix/daemon_snapshot.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::grivix {

class MigrationIdentityTransport {
 public:
  virtual ~MigrationIdentityTransport() = default;
  // The identity sealed in the snapshot's envelope; nothing when it holds none; the envelope's
  // error text when it does not open.
  virtual Result<std::optional<identity::EntityKeypair>, std::string> unseal_snapshot(const DaemonSnapshot& snapshot) = 0;
  // The public key a daemon's identity is sealed to for `node`, when it is known.
  virtual std::optional<std::array<uint8_t, 32>> target_public_key(uint64_t node) = 0;
};

}  // namespace qel::grivix
