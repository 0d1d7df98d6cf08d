#pragma once
// The event loop's decision step: once per tick, compares the desired-state tables with the state
// from this node's point of view and returns the actions that close the gap, in rule order:
// daemons (start, stop, back off), forced evictions, forced cutovers, local replica intents,
// replica counts, slow peers, this node's maintenance, then the heat pass's evictions.
//
// It writes only its bookkeeping into the state (`chain_last_eviction`, `avoid_list`,
// `restart_backoff_emitted`, from the actions it returns) and clears the forced eviction and
// cutover queues: each forced request is considered at the first tick after it was queued, and
// never again. While a freeze is in effect it only clears those queues and returns nothing.
//
// The same inputs give the same actions at every tick (a start for a daemon that stays down is
// emitted again each time); the executor's gates deal with repeats. Never fails; an instant past
// the clock's range falls back to `now`. Runs on the event loop's task.

#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/event_loop.hpp"
#include "src/adapter/qel/grivix/heat.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <string_view>
#include <vector>

namespace qel::grivix {

inline constexpr std::string_view kIntentStopReason = "desired-state intent: Stop";
// How long a daemon stopped by reconcile is given to stop.
inline constexpr wire::Duration kIntentStopGrace = wire::Duration::from_secs(30);

// One pass at `now`. With a provider the heat pass's eviction step runs over `loop.heat`.
std::vector<GrivixAction> reconcile(GrivixEventLoop& loop, MonoTime now, HeatProvider* heat_provider = nullptr);

}  // namespace qel::grivix
