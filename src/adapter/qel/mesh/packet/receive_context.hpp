#pragma once
// What the node's two receive loops carry, so that handling a datagram never goes through the
// `MeshNode` or takes a node lock: the groups of tables the receive path and its dispatch use
// (each a copy of the node's, sharing the tables), the transport, the handlers installed when the
// context was built, and a copy of the settings they read, taken when the context is built and
// never refreshed.
//
// Derived values: the liveness window is min(liveness_interval, 3 x heartbeat_interval) and the
// membership reject cache lives 2 x membership_cache_base; both products saturate.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/connect_tables.hpp"
#include "src/adapter/qel/mesh/core/datagram_sink.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/loop_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/core/send_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/mesh/core/upkeep_tables.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/duration.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace qel::mesh {

class MeshNode;
struct NodeTables;
class FoldRegistry;

struct ReceiveSettings {
  std::array<uint8_t, 32> mesh_psk{};
  wire::Duration liveness_interval;
  wire::Duration liveness_window;            // min(liveness_interval, 3 x heartbeat_interval)
  wire::Duration membership_rate_window;
  wire::Duration membership_rate_penalty;
  wire::Duration membership_cache_lifetime;  // 2 x membership_cache_base
  wire::Duration sensing_interval_cap;
  uint64_t packet_pool_size = 0;
  uint64_t max_channels_per_peer = 0;
  uint64_t max_streams_per_session = UINT64_MAX;  // `maintenance_limit`: stream entries a peer can make
  uint64_t stream_receive_window = 65'536;        // of the stream entries a peer's packets make
  std::optional<uint64_t> label_key;
  std::optional<uint64_t> subnet_control_stream;
  std::array<uint8_t, 32> sensing_owner_root{};
  uint32_t continuity_multiplier = 0;
  uint16_t membership_rate_limit = 0;
  uint16_t shard_count = 0;
  uint8_t unconfigured_channel_policy = 0;
  bool reliable_streams_default = false;
  bool accept_adjacency_reports = false;
  bool sensing_enabled = false;
  bool require_signed_announcements = false;
  bool sensing_owner_root_configured = false;

  static ReceiveSettings of(const NodeTables& tables, const std::array<uint8_t, 32>& sensing_owner_root);
};

// Who the node is beyond its tables: its instance number (its registry entry) and its Noise static
// keypair, with which it answers handshakes.
struct ReceiveIdentity {
  uint64_t instance = 0;
  std::shared_ptr<const wire::StaticKeypair> noise_static;  // null: handshakes are not answered
};

struct ReceiveContext {
  uint64_t node_id = 0;
  uint64_t instance = 0;
  const Clock* clock = nullptr;
  SessionTables sessions;
  AddressTables addresses;
  RouteTables routes;
  LivenessTables liveness;
  behavior::CapabilityTables capabilities;
  ReceiveTables receive;
  DeliveryTables delivery;
  StreamTables streams;
  identity::IdentityTables identity;
  subnet::SubnetTables subnets;
  OrgRoutingTables org_routing;
  ConnectTables connect;
  SendTables sends;
  UpkeepTables upkeep;
  ReceiveHandlers handlers;  // as installed when the context was built
  std::shared_ptr<adapter::Transport> transport;
  std::shared_ptr<DatagramSink> sink;  // the transport's non-waiting send
  std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;
  std::shared_ptr<FoldRegistry> fold_registry;             // null outside a `MeshNode`
  std::shared_ptr<subnet::SubnetFloorStore> floor_store;  // null without an enrollment directory
  std::shared_ptr<const wire::StaticKeypair> noise_static;
  ReceiveSettings settings;

  // What the inbound handlers get of this context.
  PacketContext packet() const noexcept { return PacketContext{node_id, *clock, transport}; }

  static ReceiveContext from_node(const MeshNode& node);
  // The same over tables and a transport of a node that is not (yet) a `MeshNode` (no fold registry,
  // no floor store).
  static ReceiveContext from_tables(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport,
                                    const std::array<uint8_t, 32>& sensing_owner_root, ReceiveIdentity identity = {});
};

}  // namespace qel::mesh
