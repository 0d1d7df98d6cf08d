#pragma once
// The node's own capability announce: rebuilding, signing, indexing and storing what the node says
// of itself, and handing the stored announcement to whoever sends it.
//
// `announce` makes at most four attempts. Each takes the announce lock (30 s budget; the lock
// failure is the only error before an attempt has run), then:
//   - takes the base set: a given set replaces the node's base set first (first attempt only; later
//     attempts start from the base set, which already holds it);
//   - adds the public services, the tools, the reliable-stream feature tag when advertised, and
//     one NAT tag for the NAT class, read with the reflexive address under the NAT lock (the first
//     of the reflexive and the advertised address that is set);
//   - takes the next announcement version (every attempt consumes one) and records the set's
//     fingerprint in the node's capability status;
//   - builds and signs the public announcement, and the full one with the hidden services' tags
//     (a copy of the public one when the node has none), each with the owner certificate the node
//     may emit now;
//   - seals the organisation messages when it has that certificate and an installed authority;
//   - indexes the full announcement locally with its owner binding (bindings under a revocation
//     floor retracted) and stores the `LocalAnnouncement`;
//   - hands the lock to the send decision, which either ends the call or asks for another attempt
//     (then forced). After the fourth such request `announce` fails and counts it.
// The announcement carries the node's Noise static key only when `announce_noise_pubkey` is on:
// only then can the nodes that learn it dial this node (connect_scheduler.hpp), so that a mesh
// forms from one seed connection.
//
// `refresh_local_announcement` gives the stored announcement's JSON and organisation messages when
// they are still current, re-issues the stored announcement (new version, timestamp, certificate
// state and signature; no organisation messages) when only the owner certificate the node may emit
// has changed, and nothing when a full announce is needed (nothing stored, the services, authority
// or grants changed since it was built, or the ownership state kept changing over 16 passes).
// Its normal path takes no lock: two ownership snapshots around the JSON's writing detect a change.
//
// Thread-safety: any thread; `announce` blocks its thread while it waits for the lock (in 50 ms
// slices). The send decision runs with the lock held and releases it before it sends anything.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/behavior/announce_lock.hpp"
#include "src/adapter/qel/behavior/local_announce_tables.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::mesh {

class MeshNode;
struct NodeTables;

inline constexpr int kAnnounceAttempts = 4;
inline constexpr int kRefreshPasses = 16;
// The ttl of the announces that an authority change and a coordinator ask for.
inline constexpr wire::Duration kReannounceTtl = wire::Duration::from_secs(300);

// What the send decision makes of an attempt: the announce is over, or it needs another attempt.
enum class SendVerdict : uint8_t { Done, Retry };

struct AnnounceContext;

// The send decision of an attempt: given the held announce lock, the service generation the attempt
// read and the force flag. It must release the lock before it sends anything.
using AnnounceSendDecision = std::function<asio::awaitable<SendVerdict>(
    AnnounceContext ctx, behavior::AnnounceLock::Guard guard, uint64_t service_generation, bool force)>;

// What an announce runs on.
struct AnnounceContext {
  std::shared_ptr<const identity::EntityKeypair> keypair;
  std::shared_ptr<NodeTables> tables;
  // The node's Noise static key, when the node announces it.
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  AnnounceSendDecision decide;
  // What sends go through, and the node a deferred send comes back to.
  std::shared_ptr<adapter::Transport> transport;
  std::weak_ptr<MeshNode> node;

  // The node's, with `announce_send_decision` as its send decision.
  static AnnounceContext of(MeshNode& node);
};

asio::awaitable<Status<adapter::AdapterError>> announce(AnnounceContext ctx, wire::Duration ttl,
                                                        std::optional<behavior::CapabilitySet> capabilities,
                                                        bool force);

// The failure of an announce whose every attempt ended without a current stored announcement.
adapter::AdapterError announce_attempts_exhausted();

// What the node's ownership inputs were at one moment. Holds the records it names, so that their
// identities stay comparable.
struct OwnershipSnapshot {
  enum class Kind : uint8_t { NoStore = 0, Usable = 1, Unusable = 2 };
  Kind kind = Kind::NoStore;
  std::shared_ptr<identity::RevocationCore> store;
  uint64_t revocation_generation = 0;  // read only from a usable store
  std::shared_ptr<const identity::NodeAuthority> authority;
  uint64_t emission_generation = 0;
};

OwnershipSnapshot ownership_state_snapshot(const AuthorityTables& authority);

// Whether nothing that decides the node's owner certificate changed between `a` and `b`: the same
// kind, the same store (a usable one at the same revocation generation), the same authority record
// and the same emission generation, which must not have saturated. Two snapshots of the same
// unusable store count as unchanged: the certificate stays withheld while the store stays so.
bool ownership_unchanged(const OwnershipSnapshot& a, const OwnershipSnapshot& b);

// `now`: wall-clock seconds since the Unix epoch.
std::optional<behavior::RefreshedAnnouncement> refresh_local_announcement(const AnnounceContext& ctx, uint64_t now);

// Spawned by an authority installation on a started node: announces with 300 s and no set, unless
// the node is gone or shutting down by then. The result is dropped.
asio::awaitable<void> authority_reannounce_task(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown);

}  // namespace qel::mesh
