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

#include "src/adapter/qel/behavior/org_admission_replay.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/channel/accepted_chains.hpp"
#include "src/adapter/qel/channel/channel_config.hpp"
#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/channel/channel_roster.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/address_book.hpp"
#include "src/adapter/qel/mesh/audience_registration.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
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
#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/gateway.hpp"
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

// The sensing delivery loop's state; the node has one only when sensing is enabled and a delivery
// limit is configured.
struct SensingDeliveryState {
  uint64_t node_id = 0;
  uint64_t limit = 0;
  uint64_t attested = 0;
  uint64_t delivered = 0;
  wire::Duration interval; // never zero (see `effective_sensing_delivery_interval`)
};

struct SensingDeliverySlot {
  std::mutex mu;
  std::optional<SensingDeliveryState> state;
};

using CounterCell = std::atomic<uint64_t>;
using U64Map = wire::ShardedMap<uint64_t, uint64_t>;
// 32-byte entries whose first eight bytes are a peer's node id (little-endian).
using PerPeerTable = wire::ShardedMap<std::array<uint8_t, 32>, uint8_t>;
using ExportRuleMap = std::map<std::string, ExportRule>;

struct NodeTables {
  struct Private {};

  // Checks the record (`check_config`; the first limit it breaks is the error), then builds every
  // table empty. `on_peer_down` becomes the peer table's down hook (may be empty); `broadcast`
  // is what a status broadcast started by the peer-up hook sends (may be empty).
  static Result<std::shared_ptr<NodeTables>, ConfigError> create(MeshNodeConfig config, uint64_t node_id,
                                                                 const Clock& clock, PeerHook on_peer_down = {},
                                                                 RouteRecordBroadcast broadcast = {});

  NodeTables(Private, MeshNodeConfig config, uint64_t node_id, const Clock& clock, ExportRuleMap export_rules,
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
  // Raised by `publish_local_change` and the peer hooks when sensing is enabled.
  const std::shared_ptr<runtime::watch::Sender<uint64_t>> capability_generation;
  const std::shared_ptr<PeerTable> peers;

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
  const std::shared_ptr<subnet::AdmissionRateLimiter> admission_rate_limiter;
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
  const std::shared_ptr<behavior::CapabilityIndex> capability_index;  // first part: entries of live nodes
  // Second part: entries moved here when their node departs.
  const std::shared_ptr<behavior::CapabilityIndex> departed_capabilities =
      std::make_shared<behavior::CapabilityIndex>();
  const std::shared_ptr<behavior::CapabilityStoreStats> capability_stats =
      std::make_shared<behavior::CapabilityStoreStats>();

  // ---- routing ----
  const std::shared_ptr<RouteState> route_state;
  const std::shared_ptr<SessionStripes> session_stripes;

  // ---- identity proofs ----
  const std::shared_ptr<identity::PendingChallenges> identity_challenges;
  // The one binding table: node id -> entity, origin hash -> node id, node id -> proof session.
  const std::shared_ptr<identity::IdentityBindingTable> identity_bindings;

  // ---- channels ----
  const std::shared_ptr<channel::ChannelGuard> channel_guard;
  const std::shared_ptr<channel::ChannelRoster> channel_roster;
  const std::shared_ptr<channel::ChannelConfigRegistry> channel_configs;
  const std::shared_ptr<channel::AcceptedChainTable> accepted_chains;

  // ---- inbound datagrams ----
  const std::shared_ptr<InboundReceiverSlot> inbound_receiver;  // holds the receiving end until start
  runtime::mpsc::Sender<InboundDatagram> inbound_sender;          // bounded: 4096 datagrams

  // ---- announcements ----
  const std::shared_ptr<std::atomic<std::shared_ptr<const wire::SocketAddr>>> advertised_addr;
  const std::shared_ptr<runtime::watch::Sender<uint64_t>> change_signal;
  const std::shared_ptr<SweepTable> sweep_table;
  const std::shared_ptr<SensingDeliverySlot> sensing_delivery;

  // ---- sensing and audiences ----
  const std::shared_ptr<sensing::SharedSensingTable> sensing_table;  // limit: sensing_peer_limit
  const std::shared_ptr<sensing::SubscriptionTables> subscription_tables;
  const std::shared_ptr<sensing::DeliveryTable> delivery;  // inactive until sensing delivery starts
  const std::shared_ptr<sensing::SubscriptionRegistry> subscription_registry;
  const std::shared_ptr<sensing::OrgAudienceState> org_audiences;  // closed by shutdown
  const std::shared_ptr<AudienceReleaseCounters> audience_release_counters;
  const std::shared_ptr<sensing::AudienceRegistrationTable> audience_registrations;

  // ---- subnets ----
  const std::shared_ptr<const AssignmentRules> assignment_rules;  // null when none configured
  const std::shared_ptr<const std::vector<subnet::SubnetAuthority>> subnet_authorities;
  const std::shared_ptr<const ExportRuleMap> export_rules;
  const std::shared_ptr<subnet::SubnetFloors> subnet_floors;
  // Pending subnet-admission challenges per requester; separate from the identity-proof table.
  const std::shared_ptr<identity::PendingChallenges> admission_challenges;
  const std::shared_ptr<wire::ShardedMap<uint64_t, subnet::SubnetAdmission>> admitted;  // requester -> admission
  const std::shared_ptr<wire::ShardedMap<uint64_t, uint32_t>> peer_subnets;            // node id -> subnet id
  // The node's optional subnet gateway; none installed until the embedding program installs one.
  const std::shared_ptr<subnet::SubnetGatewaySlot> subnet_gateway = std::make_shared<subnet::SubnetGatewaySlot>();
  const std::shared_ptr<U64Map> session_ids;          // session id -> node id
  const std::shared_ptr<DepartureTable> departure_sequences;  // node id -> departure sequence
  const std::shared_ptr<PerPeerTable> per_peer;
  const std::shared_ptr<subnet::SubnetFloors> second_floors;

  // ---- lifecycle ----
  const std::shared_ptr<TrackedTasks> tracked_tasks;
  const runtime::ShutdownSignal shutdown;
  const std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;
};

// What the organisation routing loop runs on: the node's record index, capability rows, routing
// state, claim and statistics, and its shutdown flag and notifier.
OrgRoutingContext org_routing_context(const NodeTables& tables);

}  // namespace qel::mesh
