#pragma once
// Break-glass (ICE) commands: the seven forceful verbs, the signed proposal that carries one to the
// runtime bound to its simulated blast radius, and the constructors that stamp a verb with its
// issue time.
//
// An ICE action encodes as its own tag byte followed by exactly the field bytes of the admin
// command it becomes once committed:
//
//   ICE tag  variant             admin tag
//      0     FreezeCluster          9
//      1     ThawCluster           10
//      2     FlushAvoidLists       11
//      3     ForceEvictReplica     12
//      4     ForceRestartDaemon    13
//      5     ForceCutover          14
//      6     KillMigration         15
//
// The signing bytes of a proposal (its signatures are never signed):
//
//   offset  0  the 17-byte ICE label
//          17  one zero byte
//          18  issued_at_ms, u64 little-endian
//          26  blast_radius_hash (32 bytes)
//          58  the action's encoding
//
// A blast-radius hash of 32 zero bytes marks a proposal that was never simulated; the runtime
// refuses it. Decoding takes untrusted bytes and returns an error value for anything that is not
// exactly one action. Pure functions, thread-safe.

#include "src/adapter/qel/grivix/admin_event.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/blake3.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace qel::grivix {

struct IceAction {
  using FreezeCluster = AdminEvent::FreezeCluster;
  using ThawCluster = AdminEvent::ThawCluster;
  using FlushAvoidLists = AdminEvent::FlushAvoidLists;
  using ForceEvictReplica = AdminEvent::ForceEvictReplica;
  using ForceRestartDaemon = AdminEvent::ForceRestartDaemon;
  using ForceCutover = AdminEvent::ForceCutover;
  using KillMigration = AdminEvent::KillMigration;

  // In ICE-tag order: the variant index is the tag.
  using Body = std::variant<FreezeCluster, ThawCluster, FlushAvoidLists, ForceEvictReplica, ForceRestartDaemon,
                            ForceCutover, KillMigration>;
  Body body;

  uint8_t tag() const { return static_cast<uint8_t>(body.index()); }
  // The admin command this verb becomes once committed (tags 9 to 15).
  AdminEvent to_admin_event() const;

  static constexpr uint8_t kTagCount = 7;

  friend bool operator==(const IceAction&, const IceAction&) = default;
};

std::vector<uint8_t> encode_ice_action(const IceAction& action);
Result<IceAction, CommandRecordError> decode_ice_action(std::span<const uint8_t> bytes);

// One operator's signature over a command's signing bytes. The signature is kept as received: the
// verifier refuses one that is not exactly 64 bytes.
struct OperatorSignature {
  std::vector<uint8_t> signature;
  uint64_t operator_id = 0;  // the node id derived from the operator's entity keypair
  friend bool operator==(const OperatorSignature&, const OperatorSignature&) = default;
};

using BlastRadiusHash = wire::Blake3Digest;

struct IceActionProposal {
  std::vector<OperatorSignature> signatures;
  IceAction action;
  uint64_t issued_at_ms = 0;
  BlastRadiusHash blast_radius_hash{};

  // The hash is the all-zero sentinel: the proposal was never simulated.
  bool simulation_missing() const;

  friend bool operator==(const IceActionProposal&, const IceActionProposal&) = default;
};

inline constexpr std::size_t kIceSigningZeroOffset = 17;
inline constexpr std::size_t kIceSigningIssuedAtOffset = 18;
inline constexpr std::size_t kIceSigningHashOffset = 26;
inline constexpr std::size_t kIceSigningActionOffset = 58;

std::vector<uint8_t> ice_proposal_signing_bytes(const IceAction& action, uint64_t issued_at_ms,
                                                const BlastRadiusHash& blast_radius_hash);

// An ICE verb stamped with the wall-clock time it was issued at.
struct IceRequest {
  IceAction action;
  uint64_t issued_at_ms = 0;
  friend bool operator==(const IceRequest&, const IceRequest&) = default;
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
uint64_t wall_millis(const Clock& clock);

// The constructors of the seven ICE verbs; each stamps its request with `wall_millis` of the clock
// at construction. The clock must outlive the surface.
class IceSurface {
 public:
  explicit IceSurface(const Clock& clock) : clock_(clock) {}

  IceRequest freeze_cluster(wire::Duration ttl) const;
  IceRequest thaw_cluster() const;
  IceRequest flush_avoid_lists(AvoidScope scope) const;
  IceRequest force_evict_replica(uint64_t chain, uint64_t victim) const;
  IceRequest force_restart_daemon(DaemonRef daemon) const;
  IceRequest force_cutover(uint64_t chain, uint64_t target) const;
  IceRequest kill_migration(uint64_t migration) const;

 private:
  IceRequest stamp(IceAction::Body body) const;

  const Clock& clock_;
};

}  // namespace qel::grivix
