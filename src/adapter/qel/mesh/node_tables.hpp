#pragma once
// Every shared table and component a node owns, built empty at once from its option record, node
// id and clock, before anything runs. The node holds the `NodeTables` by shared reference and its
// loops and handlers take clones of the members they need; no member is replaced after
// construction except the swappable slots (installed store and authority, advertised address,
// organisation routing state), the set-once cells and the slots that node start and shutdown fill and empty.
//
// Construction wires the peer state: the address book (with its candidate TTL), the peer-address
// map, the resolver (with `peer_info` over the session table), the peer table (with the peer-down
// hook given by the caller and the peer-up hook), and finally the resolver's incarnation check
// over the peer table.
//
// Thread-safety: the members are safe to share; each states its own locking. The clock must
// outlive the tables.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/org_admission_replay.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/address_book.hpp"
#include "src/adapter/qel/mesh/audience_registration.hpp"
#include "src/adapter/qel/mesh/config.hpp"
#include "src/adapter/qel/mesh/departure_table.hpp"
#include "src/adapter/qel/mesh/entity_index.hpp"
#include "src/adapter/qel/mesh/grant_map.hpp"
#include "src/adapter/qel/mesh/grant_registration.hpp"
#include "src/adapter/qel/mesh/keyed_store.hpp"
#include "src/adapter/qel/mesh/org_capability_rows.hpp"
#include "src/adapter/qel/mesh/org_routing_loop.hpp"
#include "src/adapter/qel/mesh/peer_address_resolver.hpp"
#include "src/adapter/qel/mesh/peer_hooks.hpp"
#include "src/adapter/qel/mesh/peer_table.hpp"
#include "src/adapter/qel/mesh/periodic.hpp"
#include "src/adapter/qel/mesh/record_index.hpp"
#include "src/adapter/qel/mesh/revocation_epoch.hpp"
#include "src/adapter/qel/mesh/revocation_listeners.hpp"
#include "src/adapter/qel/mesh/route_state.hpp"
#include "src/adapter/qel/mesh/session_liveness.hpp"
#include "src/adapter/qel/mesh/session_table.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/once_cell.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {

class MeshNode;

inline constexpr size_t kInboundDatagramCapacity = 4096;
inline constexpr size_t kSessionStripeCount = 64;

// A datagram queued from the UDP receive loop to the receive task.
struct InboundDatagram {
  wire::SharedBytes bytes;
  wire::PeerAddr source;
};

// 64 locks; session installation holds the one of the installed peer (node id mod 64).
struct SessionStripes {
  std::array<std::mutex, kSessionStripeCount> locks;
  std::mutex& for_peer(uint64_t node_id) noexcept { return locks[node_id % kSessionStripeCount]; }
};

// Task handles that node start keeps (the UDP receive loop's among them).
struct TrackedTasks {
  std::mutex mu;
  std::vector<runtime::JoinHandle<void>> handles;
};

// The receiving end of the inbound datagram channel until node start takes it out.
struct InboundReceiverSlot {
  std::mutex mu;
  std::optional<runtime::mpsc::Receiver<InboundDatagram>> receiver;
};

// The organisation routing loop's task, once node start spawned it.
struct TaskSlot {
  std::mutex mu;
  std::optional<runtime::JoinHandle<void>> task;
};

using CounterCell = std::atomic<uint64_t>;
using U64Map = wire::ShardedMap<uint64_t, uint64_t>;
// 32-byte entries whose first eight bytes are a peer's node id (little-endian).
using PerPeerTable = wire::ShardedMap<std::array<uint8_t, 32>, uint8_t>;

struct NodeTables {
  struct Private {};

  // Checks the record (`check_config`; the first limit it breaks is the error), then builds every
  // table empty. `on_peer_down` becomes the peer table's down hook (may be empty); `broadcast`
  // is what a status broadcast started by the peer-up hook sends (may be empty).
  static Result<std::shared_ptr<NodeTables>, ConfigError> create(MeshNodeConfig config, uint64_t node_id,
                                                                 const Clock& clock, PeerHook on_peer_down = {},
                                                                 RouteRecordBroadcast broadcast = {});

  NodeTables(Private, MeshNodeConfig config, uint64_t node_id, const Clock& clock, subnet::ExportRuleMap export_rules,
             PeerHook on_peer_down, RouteRecordBroadcast broadcast);
  NodeTables(const NodeTables&) = delete;
  NodeTables& operator=(const NodeTables&) = delete;

  // ---- record, identity and derived values ----
  const MeshNodeConfig config;
  const DerivedConfig derived;
  const uint64_t node_id;
  const Clock* const clock;

  // ---- sessions and addresses ----
  const std::shared_ptr<SessionTable> sessions;         // node id -> current session
  const std::shared_ptr<AddressIndex> address_index;    // session address -> node id
  const std::shared_ptr<AddressBook> address_book;      // candidate TTL 3 x liveness_interval
  const std::shared_ptr<PeerAddrMap> peer_addrs;        // node id -> session address
  const std::shared_ptr<PeerAddressResolver> resolver;  // incarnation check installed
  const std::shared_ptr<BroadcastSchedule> broadcast_schedule;

  // ---- authority ----
  const std::shared_ptr<InstalledStoreSlot> installed_store = std::make_shared<InstalledStoreSlot>();
  std::atomic<std::shared_ptr<const identity::NodeAuthority>> installed_authority;
  // The ownership listener's watcher; released at shutdown.
  const std::shared_ptr<RevocationWatcherSlot> revocation_watcher = std::make_shared<RevocationWatcherSlot>();
  const std::shared_ptr<runtime::Notify> capability_rows_notifier;
  const std::shared_ptr<RevocationEpoch> revocation_epoch;
  // The organisation routing loop's health, its one-run claim and its statistics; shutdown puts a
  // fresh empty state back.
  const std::shared_ptr<OrgRoutingStateCell> org_routing_state;
  const std::shared_ptr<std::atomic<bool>> org_routing_active;
  const std::shared_ptr<RoutingStats> org_routing_stats;
  TaskSlot org_routing_task;
  CounterCell org_routing_started{0};                    // flag: the routing loop was spawned
  const std::shared_ptr<runtime::Notify> registration_notifier;
  const std::shared_ptr<behavior::AdmissionReplayCache> admission_replay;
  const std::shared_ptr<std::mutex> install_lock;
  const std::shared_ptr<CounterCell> authority_changes;  // saturating
  const std::shared_ptr<CounterCell> owner_cert_emission;  // flag
  const std::shared_ptr<CounterCell> emissions;          // saturating

  // ---- record index, keyed store and capabilities ----
  // The keyed store evaluates the record index's rows over the entity index, the organisation
  // capability rows, the installed revocation store and the grant map.
  const std::shared_ptr<EntityIndex> entity_index;
  const std::shared_ptr<OrgCapabilityRows> org_capability_rows;
  const std::shared_ptr<GrantMap> grants;
  const std::shared_ptr<GrantRegistrationTable> grant_registrations;
  const std::shared_ptr<KeyedStore> keyed_store;
  const std::shared_ptr<RecordIndex> record_index;

  // ---- routing ----
  const std::shared_ptr<RouteState> route_state;
  const std::shared_ptr<SessionStripes> session_stripes;

  // ---- identity proofs, channels, subnets, capabilities and sensing ----
  const identity::IdentityTables identity;
  const channel::ChannelTables channels;
  const subnet::SubnetTables subnets;
  const behavior::CapabilityTables capabilities;
  const sensing::SensingTables sensing;
  // The peer table's up hook reads the capability generation signal.
  const std::shared_ptr<PeerTable> peers;

  // ---- inbound datagrams ----
  const std::shared_ptr<InboundReceiverSlot> inbound_receiver;  // holds the receiving end until start
  runtime::mpsc::Sender<InboundDatagram> inbound_sender;          // bounded: 4096 datagrams

  // ---- announcements ----
  const std::shared_ptr<std::atomic<std::shared_ptr<const wire::SocketAddr>>> advertised_addr;
  const std::shared_ptr<SweepTable> sweep_table;

  const std::shared_ptr<U64Map> session_ids;          // session id -> node id
  const std::shared_ptr<DepartureTable> departure_sequences;  // node id -> departure sequence
  const std::shared_ptr<PerPeerTable> per_peer;

  // ---- lifecycle ----
  const std::shared_ptr<TrackedTasks> tracked_tasks;
  const runtime::ShutdownSignal shutdown;
  const std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;
};

// What the organisation routing loop runs on: the node's record index, capability rows, routing
// state, claim and statistics, and its shutdown flag and notifier.
OrgRoutingContext org_routing_context(const NodeTables& tables);

}  // namespace qel::mesh
