/*
 * Writes a BlastRadius as a compact record, reads one back, hashes it, and simulates what an ICE
 * action would touch over a state snapshot. The writer and the decoder walk the same field order:
 * nodes, chains, daemons, the optional delay, the float delta as four raw bytes, then warnings.
 * Both ask id_count how many ids follow each warning kind, so the two sides must agree on it.
 * blast_radius builds a fresh radius for each action variant. Forced eviction and forced cutover
 * share forced_chain_move and differ only in their warning kinds and in which holder state counts
 * as a no-op.
 */
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include "src/adapter/qel/grivix/command_codec.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace qel::grivix {

namespace {

using WK = BlastWarning::Kind;

// The smallest encoding of one item: a varint id; a DaemonRef (id and an empty name's length).
constexpr std::size_t kMinIdLen = 1;
constexpr std::size_t kMinDaemonRefLen = 2;
// A warning is at least its kind byte, because kinds 0 to 4 carry no ids.
constexpr std::size_t kMinWarningLen = 1;

}  // namespace

// The encoder and the decoder both use this grouping, so moving a kind to another group changes
// how that kind is encoded.
uint8_t BlastWarning::id_count(Kind kind) {
  switch (kind) {
    case WK::FreezeBlocksOperators:
    case WK::ThawResumesReconcile:
    case WK::ThawWithoutFreeze:
    case WK::GlobalAvoidFlush:
    case WK::NodeScopedFlush:
      return 0;
    case WK::PeerUnavoided:
    case WK::EvictionChainMissing:
    case WK::RestartBypassesBackoff:
    case WK::DaemonNotObserved:
    case WK::DaemonAlreadyIdle:
    case WK::CutoverChainMissing:
    case WK::KillIsLocalOnly:
      return 1;
    case WK::EvictionBypassesCooldown:
    case WK::VictimNotHolder:
    case WK::CutoverBypassesScorer:
    case WK::TargetAlreadyHolds:
      return 2;
  }
  // This is reached only for a value outside the enum; the decoder never builds one, because tag
  // rejects kinds at or above kKindCount.
  return 0;
}

std::vector<uint8_t> blast_radius_record(const BlastRadius& radius) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  // Each list is its count followed by its items; for example, nodes {3, 7} is written as count 2,
  // then 3, then 7.
  w.put_length(radius.nodes.size());
  for (uint64_t node : radius.nodes) w.put_varint(node);
  w.put_length(radius.chains.size());
  for (uint64_t chain : radius.chains) w.put_varint(chain);
  w.put_length(radius.daemons.size());
  for (const DaemonRef& d : radius.daemons) put_daemon_ref(w, d);
  w.put_option_tag(radius.delay.has_value());
  if (radius.delay) put_duration(w, *radius.delay);
  std::array<uint8_t, 4> delta{};
  // The float is stored by its bit pattern, little-endian, so the hashed bytes are fixed for a
  // given value; 0.0f writes four zero bytes.
  wire::store_le<uint32_t>(delta.data(), std::bit_cast<uint32_t>(radius.stability_delta));
  w.put_raw(delta);
  w.put_length(radius.warnings.size());
  for (const BlastWarning& warning : radius.warnings) {
    w.put_u8(static_cast<uint8_t>(warning.kind));
    // Only the ids the kind carries are written, so two warnings that differ only in their unused
    // first or second field encode and hash the same.
    const uint8_t ids = BlastWarning::id_count(warning.kind);
    if (ids >= 1) w.put_varint(warning.first);
    if (ids >= 2) w.put_varint(warning.second);
  }
  return out;
}

Result<BlastRadius, CommandRecordError> decode_blast_radius(std::span<const uint8_t> bytes) {
  CommandReader r(bytes);
  BlastRadius radius;
  // Reads a count and then that many varint ids into out, and stops at the first failed read, with
  // the error kept in r.
  const auto ids = [&r](std::vector<uint64_t>& out) {
    std::size_t count = 0;
    if (!r.length(count, kMinIdLen)) return false;
    out.resize(count);
    for (uint64_t& id : out) {
      if (!r.varint(id)) return false;
    }
    return true;
  };
  std::size_t count = 0;
  if (!ids(radius.nodes) || !ids(radius.chains) || !r.length(count, kMinDaemonRefLen)) return Err{r.error()};
  // The daemon list is resized only after length has accepted the count; each daemon_ref call then
  // fills one slot.
  radius.daemons.resize(count);
  for (DaemonRef& d : radius.daemons) {
    if (!r.daemon_ref(d)) return Err{r.error()};
  }
  bool has_delay = false;
  if (!r.option(has_delay)) return Err{r.error()};
  if (has_delay) {
    wire::Duration delay;
    if (!r.duration(delay)) return Err{r.error()};
    radius.delay = delay;
  }
  std::span<const uint8_t> delta;
  // count is reused here to hold the number of warnings.
  if (!r.raw(delta, 4) || !r.length(count, kMinWarningLen)) return Err{r.error()};
  // This reverses the bit_cast in blast_radius_record, so the float comes back bit for bit.
  radius.stability_delta = std::bit_cast<float>(wire::load_le<uint32_t>(delta.data()));
  radius.warnings.resize(count);
  for (BlastWarning& warning : radius.warnings) {
    uint8_t kind = 0;
    // Kinds of 16 and above are rejected before the cast, so warning.kind is always a named
    // enumerator.
    if (!r.tag(kind, BlastWarning::kKindCount, "blast warning kind")) return Err{r.error()};
    warning.kind = static_cast<WK>(kind);
    const uint8_t n = BlastWarning::id_count(warning.kind);
    if (n >= 1 && !r.varint(warning.first)) return Err{r.error()};
    if (n >= 2 && !r.varint(warning.second)) return Err{r.error()};
  }
  // Leftover bytes make this fail, so only a buffer holding exactly one radius decodes.
  if (!r.finish()) return Err{r.error()};
  return radius;
}

// The hash covers the record's exact bytes, so two radii compare equal here exactly when their
// encodings match byte for byte.
BlastRadiusHash encode_blast_radius(const BlastRadius& radius) { return wire::blake3(blast_radius_record(radius)); }

namespace {

constexpr float kPeerFlushDelta = 0.05f;
constexpr float kGlobalFlushDelta = 0.1f;
constexpr float kForcedChainDelta = 0.15f;

// Node ids are returned in the iteration order of snapshot.nodes.
std::vector<uint64_t> all_nodes(const GrivixStateSnapshot& snapshot) {
  std::vector<uint64_t> nodes;
  nodes.reserve(snapshot.nodes.size());
  for (const auto& [node, view] : snapshot.nodes) nodes.push_back(node);
  return nodes;
}

// A forced eviction or cutover of `node` on `chain`: it bypasses a safeguard (`bypass`); the
// chain may be missing from the snapshot (`missing`), or the move a no-op (`noop`) when the node
// holds the chain (`noop_if_holder`) or does not.
void forced_chain_move(BlastRadius& r, const GrivixStateSnapshot& snapshot, uint64_t chain, uint64_t node, WK bypass,
                       WK missing, WK noop, bool noop_if_holder) {
  // Both lists are replaced with the single node and the single chain.
  r.nodes = {node};
  r.chains = {chain};
  r.stability_delta = kForcedChainDelta;
  // The bypass warning always comes first and carries the chain, then the node.
  r.warnings.push_back(BlastWarning{bypass, chain, node});
  const auto it = snapshot.chains.find(chain);
  if (it == snapshot.chains.end()) {
    // When the chain is missing, the holder check is skipped, so the radius gets exactly two
    // warnings.
    r.warnings.push_back(BlastWarning{missing, chain});
    return;
  }
  const auto& holders = it->second.holders;
  const bool holds = std::find(holders.begin(), holders.end(), node) != holders.end();
  // A cutover passes true, so a target that already holds the chain is a no-op. An eviction passes
  // false, so a victim that holds no replica is a no-op. For example, evicting node 4 from chain 9
  // with holders {2, 3} yields 6(9, 4) and 8(9, 4).
  if (holds == noop_if_holder) r.warnings.push_back(BlastWarning{noop, chain, node});
}

}  // namespace

BlastRadius blast_radius(const GrivixStateSnapshot& snapshot, const IceAction& action) {
  using A = IceAction;
  BlastRadius r;
  // Ids default to 0, which keeps the unused fields of kinds with fewer ids at 0.
  const auto warn = [&r](WK kind, uint64_t first = 0, uint64_t second = 0) {
    r.warnings.push_back(BlastWarning{kind, first, second});
  };
  std::visit(
      Overloaded{
          [&](const A::FreezeCluster& a) {
            r.nodes = all_nodes(snapshot);
            r.delay = a.ttl;
            warn(WK::FreezeBlocksOperators);
          },
          [&](const A::ThawCluster&) {
            // A nonzero freeze_remaining_ms picks ThawResumesReconcile; zero picks
            // ThawWithoutFreeze. Nodes, chains and delta stay empty or 0.
            warn(snapshot.freeze_remaining_ms ? WK::ThawResumesReconcile : WK::ThawWithoutFreeze);
          },
          [&](const A::FlushAvoidLists& a) {
            std::visit(Overloaded{
                           [&](const AvoidScope::Node& s) {
                             r.nodes = {s.node};
                             warn(WK::NodeScopedFlush);
                           },
                           [&](const AvoidScope::Peer& s) {
                             r.nodes = all_nodes(snapshot);
                             r.stability_delta = kPeerFlushDelta;
                             warn(WK::PeerUnavoided, s.peer);
                           },
                           [&](const AvoidScope::Global&) {
                             r.nodes = all_nodes(snapshot);
                             r.stability_delta = kGlobalFlushDelta;
                             warn(WK::GlobalAvoidFlush);
                           },
                       },
                       a.scope.body);
          },
          [&](const A::ForceEvictReplica& a) {
            forced_chain_move(r, snapshot, a.chain, a.victim, WK::EvictionBypassesCooldown, WK::EvictionChainMissing,
                              WK::VictimNotHolder, false);
          },
          [&](const A::ForceCutover& a) {
            forced_chain_move(r, snapshot, a.chain, a.target, WK::CutoverBypassesScorer, WK::CutoverChainMissing,
                              WK::TargetAlreadyHolds, true);
          },
          [&](const A::ForceRestartDaemon& a) {
            r.daemons = {a.daemon};
            warn(WK::RestartBypassesBackoff, a.daemon.id);
            // The daemon is looked up by its name together with its id.
            const auto it = snapshot.daemons.find(DaemonKey{a.daemon.name, a.daemon.id});
            if (it == snapshot.daemons.end()) {
              warn(WK::DaemonNotObserved, a.daemon.id);
            } else if (it->second.lifecycle.is_idle()) {
              warn(WK::DaemonAlreadyIdle, a.daemon.id);
            }
          },
          [&](const A::KillMigration& a) {
            // The migration rows are scanned linearly for one whose daemon_origin equals the
            // migration id.
            const bool known = std::any_of(snapshot.migrations.begin(), snapshot.migrations.end(),
                                           [&a](const MigrationRow& row) { return row.daemon_origin == a.migration; });
            // The daemon is listed with an empty name, and only when a matching row exists.
            if (known) r.daemons = {DaemonRef{a.migration, ""}};
            // This warning is emitted whether or not the migration is known.
            warn(WK::KillIsLocalOnly, a.migration);
          },
      },
      action.body);
  return r;
}

}  // namespace qel::grivix
