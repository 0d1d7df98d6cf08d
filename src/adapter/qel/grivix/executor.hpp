#pragma once
// The executor: the runtime's second task. It takes numbered actions off the action channel one at
// a time, holds some back behind gates, hands the rest to the daemon SDK and reports every outcome.
//
// Gates, by kind:
//   start_daemon, stop_daemon, apply_backoff  refused (logged, record `Gated` "daemon-backoff")
//                                              while the daemon backs off; a dispatched
//                                              apply_backoff backs its daemon off until its `until`
//   pull_replica   held back while its chain cools down (`replica_op_cooldown` after the last pull
//                  or drop of that chain) or until `replica_pull_spacing` after the last pull
//   drop_replica   held back while its chain cools down; sets the cooldown when it passes
//   migrate_blob   held back 100 ms once `max_blob_migrations_per_sec` passed in the last second
// An action held back is deferred (no record) until the gate opens; a dispatch that fails with a
// retry delay is retried after it. Deferrals and retries share one budget, `max_defer_count`: the
// next one after that is dropped with a `Failed` record and a log line. A failed dispatch undoes
// what its gate recorded (the pull slot only when it still holds this action).
//
// Bounds: the log ring keeps 256 lines; the deferred queue holds at most `kMaxDeferred` entries (an
// action that finds it full is dropped as "deferred queue full ({} entries)"); each gate table
// holds at most `kMaxGateEntries` (at the cap the entry that ends first is forgotten); the blob
// window never holds more than `max_blob_migrations_per_sec` entries.
//
// The executor owns its state; its metrics and log ring are shared with readers. `dispatch_action`
// never waits (the SDK's dispatch does not).

#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/backpressure.hpp"
#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/executor_record.hpp"
#include "src/adapter/qel/grivix/sdk.hpp"
#include "src/adapter/qel/grivix/state.hpp"
#include "src/runtime/mpsc.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::grivix {

inline constexpr std::string_view kDaemonBackoffGate = "daemon-backoff";
inline constexpr std::string_view kReplicaCooldownGate = "replica-cooldown";
inline constexpr std::string_view kReplicaSpacingGate = "replica-pull-spacing";
inline constexpr std::string_view kBlobRateGate = "blob-migration-rate";
// How long a migrate_blob over the per-second limit is held back.
inline constexpr wire::Duration kBlobRateDelay = wire::Duration::from_millis(100);
// Period of the backlog gauge's update.
inline constexpr wire::Duration kExecutorGaugePeriod = wire::Duration::from_millis(100);

// An action held back, and how many times it has been deferred or scheduled for retry.
struct DeferredAction {
  QueuedAction queued;
  MonoTime ready_at{};
  uint32_t attempts = 0;
};

class GrivixExecutor {
 public:
  static constexpr std::size_t kMaxDeferred = 4096;
  static constexpr std::size_t kMaxGateEntries = 65536;

  // `clock` must outlive the executor.
  GrivixExecutor(std::shared_ptr<const GrivixConfig> config, runtime::mpsc::Receiver<QueuedAction> actions,
                 std::shared_ptr<GrivixDaemonSdk> sdk, const Clock& clock);
  GrivixExecutor(GrivixExecutor&&) noexcept = default;

  // Shared with readers; outlive the executor.
  std::shared_ptr<ExecutorMetrics> metrics = std::make_shared<ExecutorMetrics>();
  std::shared_ptr<ExecutorLog> log = std::make_shared<ExecutorLog>();
  ExecutorRecordSink record_sink;  // none: records are discarded
  ExecutorLogSink log_sink;        // none: lines are only kept in the ring

  // The gauge's figures, as of the last update.
  const BackpressureGauge& backpressure() const { return gauge_; }
  std::size_t deferred_count() const { return deferred_.size(); }
  // The earliest `ready_at` of the deferred queue; nothing when it is empty.
  std::optional<MonoTime> next_ready() const;

  // The task's steps, for `run_executor` and tests.
  void dispatch(QueuedAction queued, uint32_t attempts);
  void dispatch_due();  // pops the deferred entry that is due first and dispatches it
  void gauge_tick();    // backlog = actions waiting + deferred entries

  runtime::mpsc::Receiver<QueuedAction>& actions() { return actions_; }
  const Clock& clock() const { return *clock_; }

 private:
  void prune(MonoTime now);
  // The remaining time of the kind's gate, setting what a pass records; nothing when it passes.
  std::optional<wire::Duration> replica_or_blob_gate(const QueuedAction& queued, MonoTime now);
  void undo_gate(const QueuedAction& queued);
  void defer(QueuedAction queued, MonoTime ready_at, uint32_t attempts);
  void emit(ActionOutcome outcome, const QueuedAction& queued);
  void log_line(uint64_t action_id, std::string message);
  void set_cooldown(uint64_t chain, MonoTime until);
  void set_backoff(const DaemonKey& key, MonoTime until);

  std::optional<uint64_t> last_pull_action_;
  std::optional<MonoTime> last_pull_at_;
  std::deque<std::pair<uint64_t, MonoTime>> blob_window_;  // (action id, passed at)
  U64Map<MonoTime> replica_cooldowns_;                      // chain -> until
  DaemonMap<MonoTime> daemon_backoffs_;                     // (name, id) -> until
  BackpressureGauge gauge_;
  std::vector<DeferredAction> deferred_;  // a min-heap on ready_at
  runtime::mpsc::Receiver<QueuedAction> actions_;
  std::shared_ptr<const GrivixConfig> config_;
  std::shared_ptr<GrivixDaemonSdk> sdk_;
  const Clock* clock_;
};

// One dispatch attempt of `queued`, already deferred or retried `attempts` times. Every outcome is
// recorded; nothing is returned.
void dispatch_action(GrivixExecutor& executor, QueuedAction queued, uint32_t attempts);

// The record of `outcome` for the action, stamped with the wall clock.
ExecutorRecord stamp_action_record(const Clock& clock, ActionOutcome outcome, const GrivixAction& action,
                                   uint64_t action_id);

// The task body: serves actions, due deferred entries and the gauge's 100 ms interval (the first
// tick at once; a late tick re-bases the schedule), picking among ready branches at random. Ends
// once the action channel is closed and drained, dropping deferred entries unrecorded, and
// returns the metrics handle. Runs on the runtime whose clock the executor reads.
asio::awaitable<std::shared_ptr<ExecutorMetrics>> run_executor(GrivixExecutor executor);

}  // namespace qel::grivix
