#pragma once
// The one entry point of every event the loop handles, and the gate of operator commands.
//
// State events (and the loop's own `Tick`) are folded into the state. Operator commands pass, in
// order: the freeze gate (ordinary admin verbs, tags 0 to 8, are refused "freeze_in_effect" while
// a freeze is in effect; ICE verbs pass); with an operator policy, the envelope age, the signature
// checks, the ICE quorum and the ICE cooldown; then one audit row with the outcome; then, unless
// refused, the commit steps: a DropReplicas for the local node marks each of its chains for
// dropping, the command is applied to the state, a KillMigration goes to the migration aborter,
// and the local maintenance transition, if any, is reported.
//
// Unsigned `Admin` events are applied as `Unverified`. With an operator policy present an ICE verb
// (tags 9 to 15) sent as an `Admin` or `SignedAdmin` is refused "not_authorized": under a policy,
// ICE actions commit only as verified `IceProposal`s, so neither a producer on the source channel
// nor a single operator can step around the quorum and the cooldowns. An ICE proposal needs at
// least one valid signature even when the policy's quorum is set to 0.
//
// Maintenance reports: when the local node starts draining the hook gets kind 1 with the drain
// deadline (the state's, else the state's time plus the configured default window, saturating);
// when a drain it was told of ends in Maintenance or DrainFailed, kind 2. Nothing else is
// reported. `Log` events and refused commands report nothing.
//
// Refusals are audit rows, never errors; a refused command changes nothing, cooldowns included.
// Runs on the event-loop task only.

#include "src/adapter/qel/grivix/event.hpp"
#include "src/adapter/qel/grivix/event_loop.hpp"

#include <string_view>

namespace qel::grivix {

inline constexpr std::string_view kFreezeRefusal =
    "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock";
inline constexpr std::string_view kIceAsAdminRefusal =
    "ICE commands commit only as signed ICE proposals under the cluster's operator policy";
inline constexpr std::string_view kNoopAbortReason =
    "no-op migration aborter installed while admin verifier is wired — chain commit landed but KillMigration is a "
    "no-op on this node";

void handle_grivix_event(GrivixEventLoop& loop, const GrivixEvent& event);

}  // namespace qel::grivix
