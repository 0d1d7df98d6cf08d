#pragma once
// Re-planning the interests this node relays once announcements changed what it knows.
//
// `schedule_sensing_evaluation` (called after a received announcement was indexed, while sensing is
// on) passes every relayed name through the node's evaluation gate: a name not planned in the last
// 100 ms is planned at once; otherwise one deferred evaluation runs when the window ends, and
// triggers meanwhile are absorbed by it. Planning one name (`run_sensing_evaluation`) builds its
// candidates, plans its interests under the relay-state mutex (delivery_plan.hpp) and applies the
// plan: this node's relay subscriptions to retired streams are withdrawn (the serving node told,
// or the window entry deactivated when this node serves it), new streams are subscribed to and
// asked of their serving node (or served here). A plan that changed an interest advances the
// capability generation signal (once per trigger for the names planned at once). Nothing happens
// while the node has no relay state.
//
// Locks are taken one at a time in the node's order; sends are fire-and-forget, after the locks
// are released. Deferred evaluations run on tasks of the calling runtime.

#include "src/adapter/qel/behavior/sensing/delivery_plan.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_candidates.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::mesh {

// The builder's view of this node.
SensingLocalView sensing_local_view(const SensingContext& ctx);

// Plans one name at `now`; true when the plan changed an interest.
bool run_sensing_evaluation(const SensingContext& ctx, const std::string& name, MonoTime now);

// Applies a plan: releases first, then assignments. `window_generation`: the window's generation
// noted before planning while it was enabled.
void apply_sensing_plan(const SensingContext& ctx, const sensing::SensingPlan& plan,
                        std::optional<uint64_t> window_generation, MonoTime now);

// The gate for every relayed name, at `now`; immediate evaluations run inline, deferred ones on
// spawned tasks (none is deferred off a runtime thread: the name is then skipped).
void schedule_sensing_evaluation(const SensingContext& ctx, MonoTime now);

// A deferred evaluation: sleeps `delay`, then plans the name when the gate still waits for `ticket`.
asio::awaitable<void> sensing_evaluation_task(SensingContext ctx, std::string name, sensing::Key32 gate_key,
                                              Nanos delay, uint64_t ticket);

}  // namespace qel::mesh
