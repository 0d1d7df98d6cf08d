/*
 * Runs the executor's per-action pipeline. `run_executor` waits on the action channel, the
 * earliest deferred entry and the gauge interval, and sends each action through `dispatch`.
 * `dispatch` prunes expired gate entries, refuses actions whose daemon is backing off, and defers
 * those held by the replica or blob gates into a min-heap; the rest go to the SDK. A failed SDK
 * call undoes what its gate recorded, then is retried through the same heap or dropped, with
 * deferrals and retries sharing one `max_defer_count` budget. Every path ends in an `emit` record.
 */
#include "src/adapter/qel/grivix/executor.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qel::grivix {
namespace {

using A = GrivixAction;

// A min-heap on ready_at.
bool later(const DeferredAction& a, const DeferredAction& b) { return a.ready_at > b.ready_at; }

// Saturates instead of wrapping, so a count at the type's maximum stays there rather than wrapping
// to 0 and restarting the budget.
uint32_t next_attempt(uint32_t attempts) {
  return attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
}

// Wall-clock nanoseconds since the Unix epoch, truncated to milliseconds; for example,
// 1'500'999'999 ns gives 1500 ms.
uint64_t wall_ms(const Clock& clock) { return unix_nanos(clock.wall()) / 1'000'000; }

// Only the three daemon-addressed kinds carry a key; every other kind yields nothing and so skips
// the backoff check in `dispatch`.
std::optional<DaemonKey> daemon_key(const GrivixAction& action) {
  return std::visit(Overloaded{
                        [](const A::StartDaemon& a) -> std::optional<DaemonKey> { return DaemonKey{a.name, a.id}; },
                        [](const A::StopDaemon& a) -> std::optional<DaemonKey> { return DaemonKey{a.name, a.id}; },
                        [](const A::ApplyBackoff& a) -> std::optional<DaemonKey> { return DaemonKey{a.name, a.id}; },
                        [](const auto&) -> std::optional<DaemonKey> { return std::nullopt; },
                    },
                    action.body);
}

// Erases the entry with the smallest end time, so a full table gives up the gate that would open
// first; an empty map is left unchanged.
template <typename Map>
void forget_earliest(Map& map) {
  const auto first = std::min_element(map.begin(), map.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
  if (first != map.end()) map.erase(first);
}

}  // namespace

ExecutorRecord stamp_action_record(const Clock& clock, ActionOutcome outcome, const GrivixAction& action,
                                   uint64_t action_id) {
  // The timestamp is the wall time when the record is stamped, not when the action was queued.
  return ExecutorRecord{std::move(outcome), std::string(action.kind_name()), action_id, wall_ms(clock)};
}

GrivixExecutor::GrivixExecutor(std::shared_ptr<const GrivixConfig> config,
                               runtime::mpsc::Receiver<QueuedAction> actions, std::shared_ptr<GrivixDaemonSdk> sdk,
                               const Clock& clock)
    : actions_(std::move(actions)), config_(std::move(config)), sdk_(std::move(sdk)), clock_(&clock) {
  // The gauge's watermarks are copied from the configuration once, at construction.
  gauge_.high_watermark = config_->backpressure_high_watermark;
  gauge_.low_watermark = config_->backpressure_low_watermark;
}

std::optional<MonoTime> GrivixExecutor::next_ready() const {
  if (deferred_.empty()) return std::nullopt;
  // `deferred_` is kept as a heap ordered by `later`, so its front holds the smallest `ready_at`.
  return deferred_.front().ready_at;
}

// The backlog counts channel items plus deferred entries; `dispatch` adds one more for the action
// it holds.
void GrivixExecutor::gauge_tick() { gauge_.observe(actions_.len() + deferred_.size(), *metrics); }

void GrivixExecutor::dispatch_due() {
  if (deferred_.empty()) return;
  // `pop_heap` moves the earliest entry to the back before it is taken. The entry keeps its
  // attempt count, so the shared budget keeps counting across re-dispatches.
  std::pop_heap(deferred_.begin(), deferred_.end(), later);
  DeferredAction entry = std::move(deferred_.back());
  deferred_.pop_back();
  dispatch(std::move(entry.queued), entry.attempts);
}

// Drops backoffs and cooldowns that ended at or before now, and blob passes one second old or
// older, so the blob window counts only passes within the last second.
void GrivixExecutor::prune(MonoTime now) {
  std::erase_if(daemon_backoffs_, [now](const auto& e) { return e.second <= now; });
  std::erase_if(replica_cooldowns_, [now](const auto& e) { return e.second <= now; });
  const MonoTime cutoff = runtime::checked_sub(now, wire::Duration::from_secs(1)).value_or(now);
  std::erase_if(blob_window_, [cutoff](const auto& e) { return e.second <= cutoff; });
}

void GrivixExecutor::set_cooldown(uint64_t chain, MonoTime until) {
  // At the cap, a new chain evicts the cooldown that ends first; updating a chain already present
  // never evicts.
  if (!replica_cooldowns_.contains(chain) && replica_cooldowns_.size() >= kMaxGateEntries) {
    forget_earliest(replica_cooldowns_);
  }
  replica_cooldowns_[chain] = until;
}

void GrivixExecutor::set_backoff(const DaemonKey& key, MonoTime until) {
  // Same cap rule as `set_cooldown`, applied to daemon backoffs.
  if (!daemon_backoffs_.contains(key) && daemon_backoffs_.size() >= kMaxGateEntries) forget_earliest(daemon_backoffs_);
  daemon_backoffs_[key] = until;
}

std::optional<wire::Duration> GrivixExecutor::replica_or_blob_gate(const QueuedAction& queued, MonoTime now) {
  const auto cooling = [&](uint64_t chain) -> std::optional<wire::Duration> {
    const auto it = replica_cooldowns_.find(chain);
    if (it != replica_cooldowns_.end() && it->second > now) return elapsed_between(now, it->second);
    return std::nullopt;
  };
  // The cooldown end is computed once from now and falls back to now if the sum overflows.
  const auto cooldown_end = checked_add(now, config_->replica_op_cooldown).value_or(now);
  return std::visit(
      Overloaded{
          [&](const A::PullReplica& a) -> std::optional<wire::Duration> {
            // A pull checks its chain's cooldown before the global spacing. For example, with 2 s
            // spacing, a last pull at 10 s and now at 11 s, it waits 1 s.
            if (auto remaining = cooling(a.chain)) return remaining;
            if (last_pull_at_) {
              const MonoTime opens = checked_add(*last_pull_at_, config_->replica_pull_spacing).value_or(*last_pull_at_);
              if (opens > now) return elapsed_between(now, opens);
            }
            // Passing claims the pull slot under this action id, so `undo_gate` releases it only
            // if no later pull has taken it. Passing also starts the chain's cooldown.
            last_pull_action_ = queued.action_id;
            last_pull_at_ = now;
            set_cooldown(a.chain, cooldown_end);
            return std::nullopt;
          },
          [&](const A::DropReplica& a) -> std::optional<wire::Duration> {
            if (auto remaining = cooling(a.chain)) return remaining;
            set_cooldown(a.chain, cooldown_end);
            return std::nullopt;
          },
          [&](const A::MigrateBlob&) -> std::optional<wire::Duration> {
            // With `max_blob_migrations_per_sec` at 5 and five passes in the last second, a sixth
            // waits the fixed 100 ms rather than until the oldest pass expires.
            if (blob_window_.size() >= config_->max_blob_migrations_per_sec) return kBlobRateDelay;
            blob_window_.emplace_back(queued.action_id, now);
            return std::nullopt;
          },
          [](const auto&) -> std::optional<wire::Duration> { return std::nullopt; },
      },
      queued.action.body);
}

// Reverses the pass of an action whose SDK dispatch failed, so the failed attempt holds no
// cooldown, spacing slot or blob slot.
void GrivixExecutor::undo_gate(const QueuedAction& queued) {
  std::visit(Overloaded{
                 [&](const A::PullReplica& a) {
                   // A later pull may already own the slot; clearing it then would release that
                   // pull's spacing and cooldown.
                   if (last_pull_action_ == queued.action_id) {
                     last_pull_action_.reset();
                     last_pull_at_.reset();
                     replica_cooldowns_.erase(a.chain);
                   }
                 },
                 [&](const A::DropReplica& a) { replica_cooldowns_.erase(a.chain); },
                 [&](const A::MigrateBlob&) {
                   // Removes only this action's blob pass, found by its action id.
                   const auto it = std::find_if(blob_window_.begin(), blob_window_.end(),
                                                [&](const auto& e) { return e.first == queued.action_id; });
                   if (it != blob_window_.end()) blob_window_.erase(it);
                 },
                 [](const auto&) {},
             },
             queued.action.body);
}

void GrivixExecutor::emit(ActionOutcome outcome, const QueuedAction& queued) {
  auto record = stamp_action_record(*clock_, std::move(outcome), queued.action, queued.action_id);
  // The record is built even without a sink; a sink that refuses it adds one to `records_dropped`.
  if (!record_sink) return;
  if (!record_sink(std::move(record))) metrics->records_dropped.fetch_add(1, std::memory_order_relaxed);
}

void GrivixExecutor::log_line(uint64_t action_id, std::string message) {
  // The seq field is left at 0 here because `ExecutorLog::append` numbers the entry.
  log->append(ExecutorLogEntry{fmt::format("action-id:{}", action_id), std::move(message), 0, wall_ms(*clock_)},
              log_sink);
}

void GrivixExecutor::defer(QueuedAction queued, MonoTime ready_at, uint32_t attempts) {
  // A full queue drops the action with a `Failed` record and a log line, counted in `dropped`.
  if (deferred_.size() >= kMaxDeferred) {
    metrics->dropped.fetch_add(1, std::memory_order_relaxed);
    auto message = fmt::format("deferred queue full ({} entries)", deferred_.size());
    log_line(queued.action_id, message);
    emit(ActionOutcome{ActionOutcome::Failed{std::move(message), std::nullopt}}, queued);
    return;
  }
  deferred_.push_back(DeferredAction{std::move(queued), ready_at, attempts});
  // `push_heap` restores the min-heap order that `next_ready` and `dispatch_due` rely on.
  std::push_heap(deferred_.begin(), deferred_.end(), later);
}

void GrivixExecutor::dispatch(QueuedAction queued, uint32_t attempts) {
  const MonoTime now = clock_->now();
  // Pruning first means expired entries neither hold this action back nor count toward the table
  // caps.
  prune(now);
  // The `+ 1` counts the action in hand, which has already left the channel.
  gauge_.observe(actions_.len() + 1 + deferred_.size(), *metrics);

  if (const auto key = daemon_key(queued.action)) {
    const auto backoff = daemon_backoffs_.find(*key);
    // A backing-off daemon refuses the action outright: it is not deferred, uses no attempt and is
    // not retried after its `Gated` record.
    if (backoff != daemon_backoffs_.end() && backoff->second > now) {
      metrics->gated.fetch_add(1, std::memory_order_relaxed);
      // For example, a backoff until 5.3 s checked at 5.0 s gives 300 ms.
      const uint64_t ms = millis_between(now, backoff->second);
      log_line(queued.action_id, fmt::format("gated ({}) for {} ms", kDaemonBackoffGate, ms));
      emit(ActionOutcome{ActionOutcome::Gated{std::string(kDaemonBackoffGate), ms}}, queued);
      return;
    }
  }

  if (const auto remaining = replica_or_blob_gate(queued, now)) {
    const uint32_t next = next_attempt(attempts);
    // A hold consumes an attempt. With `max_defer_count` at 3, an action already deferred three
    // times is dropped on its fourth hold.
    if (next <= config_->max_defer_count) {
      metrics->deferred.fetch_add(1, std::memory_order_relaxed);
      // The ready time is now plus the gate's remaining time; on overflow it falls back to now,
      // which makes the entry due at once.
      defer(std::move(queued), checked_add(now, *remaining).value_or(now), next);
      return;
    }
    metrics->dropped.fetch_add(1, std::memory_order_relaxed);
    auto message = fmt::format("deferred {} times — exceeds max_defer_count {}", next, config_->max_defer_count);
    log_line(queued.action_id, message);
    emit(ActionOutcome{ActionOutcome::Failed{std::move(message), std::nullopt}}, queued);
    return;
  }

  auto result = sdk_->dispatch(queued.action);
  if (result) {
    metrics->dispatched.fetch_add(1, std::memory_order_relaxed);
    // A dispatched backoff gates its daemon's actions until `until`; one whose `until` has already
    // passed records nothing.
    if (const auto* backoff = std::get_if<A::ApplyBackoff>(&queued.action.body); backoff && backoff->until > now) {
      set_backoff(DaemonKey{backoff->name, backoff->id}, backoff->until);
    }
    emit(ActionOutcome{ActionOutcome::Dispatched{}}, queued);
    return;
  }

  SdkDispatchError error = std::move(result).error();
  // The pass is undone first, so a retry must pass the gate again. The gauge is then re-observed
  // without this action.
  undo_gate(queued);
  gauge_tick();
  // An error with no retry delay is final, and the SDK's message is reported.
  if (!error.retry_after) {
    metrics->dropped.fetch_add(1, std::memory_order_relaxed);
    log_line(queued.action_id, error.message);
    emit(ActionOutcome{ActionOutcome::Failed{std::move(error.message), std::nullopt}}, queued);
    return;
  }
  const uint32_t next = next_attempt(attempts);
  if (next <= config_->max_defer_count) {
    metrics->retried.fetch_add(1, std::memory_order_relaxed);
    // The `Failed` record for a scheduled retry carries the delay in ms and is emitted before the
    // action moves into the queue.
    emit(ActionOutcome{ActionOutcome::Failed{std::move(error.message), duration_millis(*error.retry_after)}}, queued);
    // The retry time is based on a clock read taken after the SDK call, not on `now` from before
    // it.
    const MonoTime after = clock_->now();
    defer(std::move(queued), checked_add(after, *error.retry_after).value_or(after), next);
    return;
  }
  metrics->dropped.fetch_add(1, std::memory_order_relaxed);
  auto message = fmt::format("dispatch retry budget exhausted after {} attempts", next);
  log_line(queued.action_id, message);
  emit(ActionOutcome{ActionOutcome::Failed{std::move(message), std::nullopt}}, queued);
}

void dispatch_action(GrivixExecutor& executor, QueuedAction queued, uint32_t attempts) {
  executor.dispatch(std::move(queued), attempts);
}

asio::awaitable<std::shared_ptr<ExecutorMetrics>> run_executor(GrivixExecutor executor) {
  runtime::Interval gauge(kExecutorGaugePeriod.to_nanos(), runtime::MissedTick::Delay);
  for (;;) {
    // The sleep branch is armed only while a deferred entry exists; otherwise the loop waits on
    // actions and the gauge alone.
    if (const auto ready = executor.next_ready()) {
      auto r = co_await runtime::select(executor.actions().recv(), runtime::sleep_until(*ready), gauge.tick());
      if (r.index() == 0) {
        auto& item = std::get<0>(r);
        // An empty receive means the channel is closed and drained, so the task ends; any deferred
        // entries are dropped without records.
        if (!item) break;
        executor.dispatch(std::move(*item), 0);
      } else if (r.index() == 1) {
        // This branch runs when the earliest `ready_at` arrives, so the entry popped is the one
        // that is due.
        executor.dispatch_due();
      } else {
        executor.gauge_tick();
      }
    } else {
      auto r = co_await runtime::select(executor.actions().recv(), gauge.tick());
      if (r.index() == 0) {
        auto& item = std::get<0>(r);
        if (!item) break;
        executor.dispatch(std::move(*item), 0);
      } else {
        executor.gauge_tick();
      }
    }
  }
  co_return executor.metrics;
}

}  // namespace qel::grivix
