#pragma once
// What the delivery handlers read and write besides their message: the node's delivery tables and
// the groups a delivered message is checked against, captured when the node installs the
// handlers. A value of shared handles; a copy shares the tables.

#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/clock.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace qel::mesh {

class FoldRegistry;
struct NodeTables;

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
  ReceiveSettings settings;

  // Over the node's tables, with the node's fold registry, floor store and sensing owner root.
  static DeliveryRefs of(const NodeTables& tables, std::shared_ptr<FoldRegistry> fold_registry,
                         std::shared_ptr<subnet::SubnetFloorStore> floor_store,
                         const std::array<uint8_t, 32>& sensing_owner_root);
  // The same groups of a receive context (a node's, or one a test or fuzz target built).
  static DeliveryRefs of(const ReceiveContext& ctx);
};

}  // namespace qel::mesh
