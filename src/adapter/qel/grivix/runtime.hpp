#pragma once
// A Grivix runtime: the event loop and the executor around one state, the source channel that
// feeds the loop, and the handles its owner keeps.
//
// The loop waits on its tick (first) and its source channel. Each event is handed to
// `handle_grivix_event` as it arrives. Every `tick_interval` (the first one interval after start;
// a late tick re-bases the schedule) it runs one uninterrupted tick: the `Tick` event, the
// sources, the tick observers, heat sampling, reconcile, queueing the actions without waiting (an
// action that finds the action channel full or closed is dropped and counted in `dropped_actions`,
// its id used up), publishing a fresh snapshot, bumping the change counter when the state's view
// changed, and trimming the action log to `action_capacity`. Then it handles at most 32 queued
// events before waiting again. It ends once every sender of the source channel is gone and the
// queue is drained; the executor then drains the action channel and ends.
//
// Submitting waits while the source channel is full and fails only once the loop has ended
// ("Grivix loop has exited").
//
// Build, then spawn: `build_grivix_runtime` makes the channels, the loop record and the executor
// (an owner can install more on either before spawning); `spawn_grivix_runtime` starts both tasks
// on a runtime whose clock is the one they were built with. `start_grivix_runtime` does both.

#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/event.hpp"
#include "src/adapter/qel/grivix/event_loop.hpp"
#include "src/adapter/qel/grivix/executor.hpp"
#include "src/adapter/qel/grivix/journals.hpp"
#include "src/adapter/qel/grivix/migration_aborter.hpp"
#include "src/adapter/qel/grivix/migration_rows.hpp"
#include "src/adapter/qel/grivix/operator_policy.hpp"
#include "src/adapter/qel/grivix/sdk.hpp"
#include "src/adapter/qel/grivix/sources.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qel::runtime {
class Runtime;
}

namespace qel::grivix {

// Events handled after a tick before the loop waits again.
inline constexpr std::size_t kDrainBatch = 32;

struct GrivixSubmitError {
  enum class Kind { LoopClosed };
  Kind kind = Kind::LoopClosed;
  std::string text() const { return "Grivix loop has exited"; }
  friend bool operator==(const GrivixSubmitError&, const GrivixSubmitError&) = default;
};

using GrivixSource = runtime::mpsc::Sender<GrivixEvent>;

// Waits for room in the source channel and queues `event`; LoopClosed (the event dropped) once the
// loop has ended.
asio::awaitable<Status<GrivixSubmitError>> submit_grivix_event(GrivixSource source, GrivixEvent event);

// The loop's steps, for the task and for tests. Both run on the loop's task and never wait.
void run_grivix_tick(GrivixEventLoop& loop);
// Handles up to `kDrainBatch` queued events; false once the source channel is closed and drained.
bool drain_grivix_events(GrivixEventLoop& loop);

// The loop task. The record must have its channels (see `build_grivix_runtime`).
asio::awaitable<void> run_grivix_event_loop(std::unique_ptr<GrivixEventLoop> loop);

// What the owner hands in. Everything but the configurations may stay empty.
struct GrivixRuntimeOptions {
  GrivixConfig loop_config;
  GrivixConfig executor_config;
  uint64_t instance_id = 0;  // copied into every published snapshot
  std::optional<OperatorPolicy> policy;
  std::shared_ptr<MigrationAborter> migration_aborter;
  std::shared_ptr<MigrationSnapshotSource> migration_rows;
  MaintenanceHook maintenance_hook;
  AuditSink audit_sink;
  LogSink log_sink;
  FailureSink failure_sink;
  ExecutorRecordSink record_sink;
  ExecutorLogSink executor_log_sink;
  std::shared_ptr<GrivixDaemonSdk> sdk;  // none: the runtime makes an empty one
};

// The handles the owner keeps; all outlive the tasks.
struct GrivixRuntimeHandles {
  GrivixSource source;
  std::shared_ptr<PublishedSnapshot> published;
  runtime::watch::Receiver<uint64_t> state_changes;  // the change counter
  std::shared_ptr<GrivixSourceRegistry> sources;
  std::shared_ptr<HeatProviderSlot> heat_provider;
  std::shared_ptr<TickObserverList> tick_observers;
  std::shared_ptr<std::atomic<uint64_t>> dropped_actions;
  std::shared_ptr<std::atomic<uint64_t>> next_action_id;
  std::shared_ptr<GrivixDaemonSdk> sdk;
  std::shared_ptr<ExecutorMetrics> executor_metrics;
  std::shared_ptr<ExecutorLog> executor_log;
};

// A runtime built but not yet running.
struct GrivixRuntimeParts {
  GrivixRuntimeHandles handles;
  std::unique_ptr<GrivixEventLoop> loop;
  std::unique_ptr<GrivixExecutor> executor;
};

// Makes the channels (capacities from `loop_config`), the loop record with an empty published
// snapshot, the change counter at 0, empty registries and the executor. `clock` must outlive the
// runtime.
GrivixRuntimeParts build_grivix_runtime(GrivixRuntimeOptions options, const Clock& clock);

struct GrivixRuntime {
  GrivixRuntimeHandles handles;
  runtime::JoinHandle<void> loop_task;
  runtime::JoinHandle<std::shared_ptr<ExecutorMetrics>> executor_task;
};

// Spawns the loop, then the executor, on `rt`.
GrivixRuntime spawn_grivix_runtime(runtime::Runtime& rt, GrivixRuntimeParts parts);
// Builds with `rt`'s clock and spawns.
GrivixRuntime start_grivix_runtime(runtime::Runtime& rt, GrivixRuntimeOptions options);

}  // namespace qel::grivix
