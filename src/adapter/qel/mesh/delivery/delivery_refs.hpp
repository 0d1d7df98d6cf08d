#pragma once
// What the delivery handlers read and write besides their message: the node's delivery tables and
// the groups a delivered message is checked against, captured when the node installs the
// handlers. A value of shared handles; a copy shares the tables.

#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/clock.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace qel::mesh {

class FoldRegistry;
struct MeshNodeConfig;
struct NodeTables;

// What delivery reads of the node's settings, taken when the handlers are installed.
struct DeliverySettings {
  uint16_t shard_count = 0;                          // shard queues events are spread over
  std::optional<uint64_t> subnet_control_stream;     // the stream whose events are subnet control
  bool migration_streams = true;                     // the migration streams' events are migration messages

  static DeliverySettings of(const MeshNodeConfig& config);
};

struct DeliveryRefs {
  uint64_t node_id = 0;
  const Clock* clock = nullptr;
  SessionTables sessions;
  AddressTables addresses;
  DeliveryTables delivery;
  identity::IdentityTables identity;
  subnet::SubnetTables subnets;
  std::shared_ptr<FoldRegistry> fold_registry;            // null: fold records are dropped
  std::shared_ptr<subnet::SubnetFloorStore> floor_store;  // null without an enrollment directory
  DeliverySettings settings;

  // Over the node's tables, with the node's fold registry and floor store (either may be null).
  static DeliveryRefs of(const NodeTables& tables, std::shared_ptr<FoldRegistry> fold_registry = nullptr,
                         std::shared_ptr<subnet::SubnetFloorStore> floor_store = nullptr);
};

}  // namespace qel::mesh
