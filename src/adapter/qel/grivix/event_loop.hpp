#pragma once
// The event loop's record: the state it alone writes, the desired-state tables that operator
// intents fill and reconcile reads, the journals, and the policy, hooks and sinks that command
// handling uses. The loop task owns it; nothing in it is locked except what is shared (the failure
// list, the cooldowns).
//
// The runtime's owner builds it with the configuration and clock (`build_grivix_runtime` also
// gives it its channels and shared registries), then installs what it has: an operator policy (without one, signed commands are applied unverified), a migration aborter
// (without one, kills are no-ops), a migration-rows source, a maintenance hook (without one,
// maintenance transitions are not reported) and the journal sinks.

#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/heat.hpp"
#include "src/adapter/qel/grivix/journals.hpp"
#include "src/adapter/qel/grivix/migration_aborter.hpp"
#include "src/adapter/qel/grivix/migration_rows.hpp"
#include "src/adapter/qel/grivix/operator_policy.hpp"
#include "src/adapter/qel/grivix/sdk_event.hpp"
#include "src/adapter/qel/grivix/sources.hpp"
#include "src/adapter/qel/grivix/state.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::grivix {

// `desired_local_replicas` value: drop the local replica of the chain.
inline constexpr uint8_t kDropLocalReplica = 1;

// Told of the local node's drain starting (kind 1) and finishing (kind 2).
using MaintenanceHook = std::function<void(const SdkEvent&)>;

struct GrivixEventLoop {
  // `clock` must outlive the record; `instance_id` tells this runtime's snapshots apart.
  GrivixEventLoop(GrivixConfig cfg, const Clock& clk, uint64_t instance)
      : config(std::make_shared<const GrivixConfig>(std::move(cfg))),
        clock(&clk),
        journals(clk, config->local_node),
        instance_id(instance),
        started_at(clk.now()) {}

  uint64_t local_node() const { return config->local_node; }
  // The state's time: its last tick's, or the clock's before the first tick.
  MonoTime state_now() const { return state.now ? *state.now : clock->now(); }

  // The snapshot of everything the loop holds, at `now`: copies the failure list and asks the
  // migration-rows source.
  GrivixStateSnapshot build_snapshot(MonoTime now) const;
  // The same with the failure and migration rows already read.
  GrivixStateSnapshot build_snapshot(MonoTime now, SharedRows<FailureRow> failures,
                                     SharedRows<MigrationRow> migrations) const;

  GrivixState state;
  std::shared_ptr<const GrivixConfig> config;
  const Clock* clock;

  U64Map<uint32_t> replica_targets;        // chain -> desired replica count
  U64Map<uint8_t> desired_local_replicas;  // chain -> kDropLocalReplica
  DaemonMap<bool> daemon_intents;          // (name, id) -> stop requested
  DaemonMap<uint64_t> daemon_placements;   // (name, id) -> node it should run on
  HeatTracker heat;                        // the heat pass's samples, kept across ticks

  GrivixJournals journals;
  std::optional<OperatorPolicy> policy;
  std::shared_ptr<MigrationAborter> migration_aborter;
  std::shared_ptr<MigrationSnapshotSource> migration_rows;
  MaintenanceHook maintenance_hook;
  uint8_t reported_maintenance = 0;  // the local maintenance index last reported to the hook
  uint64_t instance_id = 0;

  // The running loop's channels and shared handles (runtime.hpp). A record without channels is
  // still a complete state machine for `handle_grivix_event` and reconcile.
  std::optional<GrivixStateSnapshot> last_view;  // the previous tick's change-detection view
  MonoTime started_at{};
  std::optional<runtime::mpsc::Receiver<GrivixEvent>> events;
  std::optional<runtime::mpsc::Sender<QueuedAction>> actions;
  std::shared_ptr<PublishedSnapshot> published = std::make_shared<PublishedSnapshot>();
  std::optional<runtime::watch::Sender<uint64_t>> state_changes;  // the change counter
  std::shared_ptr<GrivixSourceRegistry> sources = std::make_shared<GrivixSourceRegistry>();
  std::shared_ptr<HeatProviderSlot> heat_provider = std::make_shared<HeatProviderSlot>();
  std::shared_ptr<TickObserverList> tick_observers = std::make_shared<TickObserverList>();
  std::shared_ptr<std::atomic<uint64_t>> dropped_actions = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> next_action_id = std::make_shared<std::atomic<uint64_t>>(1);
};

}  // namespace qel::grivix
