#pragma once
// Staging operator verbs: each operation builds a verb's record from the App's selection and its
// state copy and opens the box that completes it (the confirmation, the duration box or the node
// picker), replacing any open modal. With no valid target an operation changes nothing and
// shows nothing. ICE verbs carry their blast radius over the state copy at staging time.
//
// Targets: the node verbs act on `target_node` (the open node page, else the NODES row under the
// cursor, row 0 being the console's own node); the daemon verbs on `selected_daemon` and its
// host; the chain verbs on the chain under the CHAINS cursor; the kill on the migration under the
// MIGRATIONS cursor.

#include "drox/src/action_record.hpp"
#include "drox/src/modal.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::drox {

class App;

// The node verbs in key order: c cordon, C uncordon, d drain, m enter maintenance, M exit
// maintenance, a clear avoid list, i invalidate placement.
inline constexpr std::array<OperatorVerb, 7> kNodeVerbs = {
    OperatorVerb::Cordon,           OperatorVerb::Uncordon,       OperatorVerb::Drain,
    OperatorVerb::EnterMaintenance, OperatorVerb::ExitMaintenance, OperatorVerb::ClearAvoidList,
    OperatorVerb::InvalidatePlacement};

// The initial texts of the duration box.
inline constexpr std::string_view kDrainWindowText = "5m";
inline constexpr std::string_view kFreezeTtlText = "60s";

std::optional<uint64_t> target_node(const App& app);
// "0x{id}", then "." and the node's display name when it has one.
std::string node_verb_label(const App& app, uint64_t node);

void stage_node_verb(App& app, uint8_t verb);  // 0 to 6, `kNodeVerbs` order
void stage_drop_replicas(App& app);
void stage_freeze(App& app);
void stage_thaw(App& app);
void stage_flush_avoid_lists(App& app);
void stage_restart_host(App& app);
void stage_drain_host(App& app);
void stage_force_restart(App& app);
void stage_kill_migration(App& app);
void stage_evict_pick(App& app);
void stage_cutover_pick(App& app);

// Completions by the boxes: a freeze for `ttl`, a drain of `node` for `window`, and the picked
// node of a chain verb.
ActionRecord staged_freeze(const App& app, wire::Duration ttl);
ActionRecord staged_drain(const App& app, uint64_t node, wire::Duration window, std::string label);
ActionRecord staged_pick(const App& app, PickMode mode, uint64_t chain, uint64_t node);

}  // namespace qel::drox
