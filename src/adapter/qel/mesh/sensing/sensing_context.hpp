#pragma once
// What the node's sensing serving side acts on: its settings, its sensing tables, its signing
// keypair, the entity bindings, the membership rate limiter, the authority tables (for
// organisation-scoped interests), the capability generation signal, the tables that sensing
// candidates are built from, and the send path.
//
// A value of shared handles: a copy shares every table. Built by the node (`sensing_context`).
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

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qel::mesh {

using wire::Duration;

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

  // Advances the capability generation signal and wakes its watchers (nothing when there is none).
  void bump_generation() const;
};

}  // namespace qel::mesh
