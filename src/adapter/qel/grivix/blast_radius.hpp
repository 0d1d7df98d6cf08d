#pragma once
// What an ICE verb would touch, as its simulation reports it, and the hash that binds a signed
// proposal to that report.
//
// Encoding, fields in order:
//
//   nodes            count varint, then each node id varint
//   chains           count varint, then each chain id varint
//   daemons          count varint, then each DaemonRef
//   delay            option byte, then a duration when present
//   stability_delta  f32, 4 bytes little-endian
//   warnings         count varint, then each warning: its kind byte, then its ids (varints)
//
// Warning kinds and the ids each carries:
//
//    0 none           a freeze blocks operator actions until a thaw
//    1 none           a thaw resumes reconcile transitions paused by the freeze
//    2 none           no freeze is in effect, the thaw is a no-op
//    3 none           global avoid flush; reconcile may re-add entries next tick
//    4 none           node-scoped flush; other nodes ignore the event
//    5 peer           every node stops avoiding this peer
//    6 chain, victim  a forced eviction bypasses the eviction cooldown
//    7 chain          the chain is not in the snapshot; no leader will emit the eviction
//    8 chain, victim  the victim is not a holder of the chain; no-op
//    9 daemon id      a forced restart bypasses the crash-loop backoff
//   10 daemon id      the daemon is not observed
//   11 daemon id      the daemon is already idle; the restart is a no-op
//   12 chain, target  a forced cutover bypasses the placement scorer
//   13 chain          the chain is not in the snapshot; no leader will emit the placement
//   14 chain, target  the target already holds the chain; no-op
//   15 migration      the kill is local-only; the migration may live on another node
//
// `blast_radius` simulates an ICE action over a published snapshot: a pure function that reads no
// clock and always succeeds. "All nodes" is every node of the snapshot in ascending order; lists
// not named are empty, `delay` absent and `stability_delta` 0.
//
//   action                     nodes     chains   daemons          delay  delta  warnings, in order
//   FreezeCluster(ttl)         all                                  ttl    0      0
//   ThawCluster                                                            0      1 if the snapshot shows a freeze, else 2
//   FlushAvoidLists Node(n)    [n]                                         0      4
//   FlushAvoidLists Peer(p)    all                                         0.05   5(p)
//   FlushAvoidLists Global     all                                         0.1    3
//   ForceEvictReplica(c, v)    [v]       [c]                               0.15   6(c, v); 7(c) if c is not in the
//                                                                                 snapshot, else 8(c, v) if v holds no replica of c
//   ForceCutover(c, t)         [t]       [c]                               0.15   12(c, t); 13(c) if c is not in the
//                                                                                 snapshot, else 14(c, t) if t already holds c
//   ForceRestartDaemon(d)                         [d]                      0      9(d.id); 10(d.id) if no daemon (d.name,
//                                                                                 d.id) is in the snapshot, else 11(d.id) if it is idle
//   KillMigration(m)                              [(m, "")] if a           0      15(m)
//                                                 migration row has
//                                                 origin m, else none
//
// The deltas are the nearest f32 values of 0.05, 0.1 and 0.15.
//
// `encode_blast_radius` is the BLAKE3 hash (plain mode, 32 bytes) of that encoding: the proposal's
// `blast_radius_hash`. Decoding takes untrusted bytes and returns an error value for anything that
// is not exactly one radius. Pure functions, thread-safe.

#include "src/adapter/qel/grivix/command_record_error.hpp"
#include "src/adapter/qel/grivix/command_types.hpp"
#include "src/adapter/qel/grivix/ice.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::grivix {

struct BlastWarning {
  enum class Kind : uint8_t {
    FreezeBlocksOperators = 0,
    ThawResumesReconcile = 1,
    ThawWithoutFreeze = 2,
    GlobalAvoidFlush = 3,
    NodeScopedFlush = 4,
    PeerUnavoided = 5,
    EvictionBypassesCooldown = 6,
    EvictionChainMissing = 7,
    VictimNotHolder = 8,
    RestartBypassesBackoff = 9,
    DaemonNotObserved = 10,
    DaemonAlreadyIdle = 11,
    CutoverBypassesScorer = 12,
    CutoverChainMissing = 13,
    TargetAlreadyHolds = 14,
    KillIsLocalOnly = 15,
  };
  static constexpr uint8_t kKindCount = 16;

  Kind kind = Kind::FreezeBlocksOperators;
  // Only the first `id_count(kind)` are encoded; the others stay 0.
  uint64_t first = 0;
  uint64_t second = 0;

  // 0, 1 or 2: how many ids a warning of this kind carries.
  static uint8_t id_count(Kind kind);

  friend bool operator==(const BlastWarning&, const BlastWarning&) = default;
};

struct BlastRadius {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> chains;
  std::vector<DaemonRef> daemons;
  std::optional<wire::Duration> delay;
  float stability_delta = 0.0f;
  std::vector<BlastWarning> warnings;

  friend bool operator==(const BlastRadius&, const BlastRadius&) = default;
};

// The radius's compact encoding.
std::vector<uint8_t> blast_radius_record(const BlastRadius& radius);
Result<BlastRadius, CommandRecordError> decode_blast_radius(std::span<const uint8_t> bytes);

// BLAKE3 of `blast_radius_record(radius)`.
BlastRadiusHash encode_blast_radius(const BlastRadius& radius);

// What `action` would touch, simulated over `snapshot`.
BlastRadius blast_radius(const GrivixStateSnapshot& snapshot, const IceAction& action);

}  // namespace qel::grivix
