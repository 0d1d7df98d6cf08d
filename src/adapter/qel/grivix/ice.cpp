/*
 * Encodes, decodes and signs ICE actions, and stamps new ones with the wall-clock time. Encoding
 * and signing share one writer routine, so the signed bytes end with exactly the action's own
 * encoding. Decoding reads the ICE tag, then reuses the admin field reader at the shifted admin
 * tag, and refuses any trailing bytes.
 */
#include "src/adapter/qel/grivix/ice.hpp"

#include "src/adapter/qel/grivix/command_codec.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <type_traits>

namespace qel::grivix {

// Each offset must equal the previous one plus its field's width (one zero byte, eight for the
// time, the hash's size). A change to the label or hash size then stops the build instead of
// silently moving the layout.
static_assert(wire::labels::kGrivixIce.size() == kIceSigningZeroOffset);
static_assert(kIceSigningZeroOffset + 1 == kIceSigningIssuedAtOffset);
static_assert(kIceSigningIssuedAtOffset + 8 == kIceSigningHashOffset);
static_assert(kIceSigningHashOffset + sizeof(BlastRadiusHash) == kIceSigningActionOffset);

namespace {

// An ICE tag plus this base gives the admin tag whose field layout follows it.
constexpr uint8_t kIceToAdminTag = AdminEvent::kFirstIceTag;

void put_ice_action(wire::RecordWriter& w, const IceAction& action) {
  w.put_u8(action.tag());
  // Only the admin command's fields are written, not its admin tag; the ICE tag above stands in
  // for it.
  put_admin_fields(w, action.to_admin_event());
}

}  // namespace

AdminEvent IceAction::to_admin_event() const {
  // Each ICE alternative is an alias of the matching AdminEvent alternative, so the value wraps as
  // it is.
  return std::visit([](const auto& v) { return AdminEvent{v}; }, body);
}

std::vector<uint8_t> encode_ice_action(const IceAction& action) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  put_ice_action(w, action);
  return out;
}

Result<IceAction, CommandRecordError> decode_ice_action(std::span<const uint8_t> bytes) {
  CommandReader r(bytes);
  uint8_t tag = 0;
  AdminEvent event;
  // The order matters: the tag is range-checked before it picks a field layout, and finish fails
  // if bytes remain after one action.
  if (!r.tag(tag, IceAction::kTagCount, "ICE action tag") || !r.admin_fields(tag + kIceToAdminTag, event) ||
      !r.finish()) {
    return Err{r.error()};
  }
  IceAction action;
  std::visit(
      [&action](auto& v) {
        using T = std::decay_t<decltype(v)>;
        // std::visit compiles the lambda for every AdminEvent alternative; this test keeps the
        // move only for types the ICE body can hold.
        if constexpr (std::is_constructible_v<IceAction::Body, T>) action.body = std::move(v);
      },
      event.body);
  return action;
}

bool IceActionProposal::simulation_missing() const {
  return std::all_of(blast_radius_hash.begin(), blast_radius_hash.end(), [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> ice_proposal_signing_bytes(const IceAction& action, uint64_t issued_at_ms,
                                                const BlastRadiusHash& blast_radius_hash) {
  // The head already reaches the action offset, so the hash copy writes into existing bytes and
  // the writer appends the action after it.
  std::vector<uint8_t> out = signing_head(wire::labels::kGrivixIce, issued_at_ms, kIceSigningActionOffset);
  std::copy(blast_radius_hash.begin(), blast_radius_hash.end(), out.begin() + kIceSigningHashOffset);
  wire::RecordWriter w(out);
  put_ice_action(w, action);
  return out;
}

// Integer division truncates: 1,999,999 ns gives 1 ms.
uint64_t wall_millis(const Clock& clock) { return unix_nanos(clock.wall()) / 1'000'000; }

// The clock is read on each call, so every request carries its own issue time.
IceRequest IceSurface::stamp(IceAction::Body body) const {
  return IceRequest{IceAction{std::move(body)}, wall_millis(clock_)};
}

IceRequest IceSurface::freeze_cluster(wire::Duration ttl) const { return stamp(IceAction::FreezeCluster{ttl}); }
IceRequest IceSurface::thaw_cluster() const { return stamp(IceAction::ThawCluster{}); }
IceRequest IceSurface::flush_avoid_lists(AvoidScope scope) const {
  return stamp(IceAction::FlushAvoidLists{std::move(scope)});
}
IceRequest IceSurface::force_evict_replica(uint64_t chain, uint64_t victim) const {
  return stamp(IceAction::ForceEvictReplica{chain, victim});
}
IceRequest IceSurface::force_restart_daemon(DaemonRef daemon) const {
  return stamp(IceAction::ForceRestartDaemon{std::move(daemon)});
}
IceRequest IceSurface::force_cutover(uint64_t chain, uint64_t target) const {
  return stamp(IceAction::ForceCutover{chain, target});
}
IceRequest IceSurface::kill_migration(uint64_t migration) const { return stamp(IceAction::KillMigration{migration}); }

}  // namespace qel::grivix
