#pragma once
// What the node's sensing serving side acts on: its settings, its sensing tables, its signing
// keypair, the entity bindings, the membership rate limiter, the authority tables (for
// organisation-scoped interests), the capability generation signal, the tables that sensing
// candidates are built from, and the send path.
//
// A value of shared handles: a copy shares every table. Built from the table groups it reads
// (`SensingContext::of`); the node's factory (`sensing_context`) adds its send queue and itself.
// Sends are fire-and-forget and never awaited; `send` may be called with any sensing lock held
// only where the code says so (it is called with none).

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_candidates.hpp"
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qel::identity {
struct IdentityTables;
}
namespace qel::behavior {
struct CapabilityTables;
}

namespace qel::mesh {

using wire::Duration;

struct MeshNodeConfig;
struct AddressTables;
struct LivenessTables;
struct OrgRoutingTables;
struct RequestTables;
struct RouteTables;

inline constexpr uint64_t kSensingInterestStream = 0x0C02;
inline constexpr uint64_t kPacedDeliveryStream = 0x0C03;
inline constexpr uint64_t kUnpacedDeliveryStream = 0x10C03;

// Sends one event to a node on a subprotocol and stream; nothing is reported back.
using SensingSendFn =
    std::function<void(uint64_t destination, uint64_t stream_id, uint16_t subprotocol, std::span<const uint8_t> event)>;

struct SensingSettings {
  bool enabled = false;
  Duration max_interval = Duration::from_secs(30);  // the longest interval and lease granted
  uint32_t multiplier = 3;                           // continuity leases: interval x multiplier
  sensing::Key32 root{};                             // this node's sensing fleet root
  MembershipLimits limits;                           // of the membership rate limiter
};

// The table groups a sensing context reads, held only while it is built.
struct SensingGroups {
  const sensing::SensingTables& sensing;
  const identity::IdentityTables& identity;
  const behavior::CapabilityTables& capabilities;
  const AuthorityTables& authority;
  const OrgRoutingTables& org_routing;
  const RequestTables& requests;
  const LivenessTables& liveness;
  const AddressTables& addresses;
  const RouteTables& routes;
};

// A node's sensing tables as its configuration sets them: the peer limit, the production window
// (off unless sensing is on), and `announcement_version` as the revision counter.
sensing::SensingTables sensing_tables_for(const MeshNodeConfig& config, uint64_t node_id,
                                          std::shared_ptr<std::atomic<uint64_t>> announcement_version);

struct SensingContext {
  uint64_t node_id = 0;
  const Clock* clock = nullptr;
  SensingSettings settings;
  sensing::SensingTables sensing;
  std::shared_ptr<const identity::EntityKeypair> keypair;
  std::shared_ptr<identity::IdentityBindingTable> bindings;
  std::shared_ptr<MembershipRateLimiter> limiter;
  AuthorityTables authority;
  std::shared_ptr<runtime::watch::Sender<uint64_t>> generation;  // may be null
  SensingSendFn send;
  // The same through the node's send queue; empty: `send` serves.
  SensingSendFn queue;
  // What the relay's candidates are built from (its `bindings` are those above).
  CandidateTables candidates;
  // Wakes the audience sweeper: it stores a wake while nobody waits, and the node's shutdown wakes
  // every waiter. Without one no sweeper is started.
  std::shared_ptr<runtime::Notify> audience_notifier;
  // A reference that keeps the node alive for one pass of the audience sweeper; null once the node
  // is gone. Empty for contexts without a node: the sweeper then runs until the state closes.
  std::function<std::shared_ptr<const void>()> hold_node;

  // The context of node `node_id` over `groups`, with the settings of `config`, signing with
  // `keypair` and sending through `send`; no send queue and no node to hold.
  static SensingContext of(uint64_t node_id, const Clock& clock, const MeshNodeConfig& config,
                           const SensingGroups& groups, std::shared_ptr<const identity::EntityKeypair> keypair,
                           SensingSendFn send);

  // Advances the capability generation signal and wakes its watchers (nothing when there is none).
  void bump_generation() const;
};

}  // namespace qel::mesh
