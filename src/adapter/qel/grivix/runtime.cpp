/*
 * Runs a Grivix event loop and wires it to its executor. poll_sources merges fresh node data into
 * the state, and queue_actions numbers reconcile's actions and sends them to the executor's
 * channel. run_grivix_tick chains those steps with snapshot publishing and change detection, and
 * run_grivix_event_loop alternates ticks with events from the source channel until it closes.
 * build_grivix_runtime creates the channels, the loop record and the executor around shared
 * handles; spawn_grivix_runtime starts both as tasks.
 */
#include "src/adapter/qel/grivix/runtime.hpp"

#include "src/adapter/qel/grivix/commit_path.hpp"
#include "src/adapter/qel/grivix/reconcile.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

#include <set>
#include <utility>

namespace qel::grivix {
namespace {

// RTT and health readings overwrite per node, and nodes a source does not mention keep their last
// value. A source that returns nothing this time is skipped.
void poll_sources(GrivixEventLoop& loop) {
  const auto lists = loop.sources->lists();
  GrivixState& state = loop.state;
  for (const auto& source : lists.rtt) {
    auto polled = source->poll();
    if (!polled) continue;
    for (const auto& [node, rtt] : *polled) state.node_rtt[node] = rtt;
  }
  for (const auto& source : lists.health) {
    auto polled = source->poll();
    if (!polled) continue;
    for (const auto& [node, health] : *polled) state.node_health[node] = health;
  }
  // Reports are pruned down to the nodes that reported only when every report source answered and
  // at least one answer was non-empty. Example: A returns nodes {1, 2} and B returns nothing, so
  // node 3's old report stays; had B returned an empty list, node 3's report would be erased.
  bool all_reported = true;
  bool any_reports = false;
  std::set<uint64_t> reported;
  for (const auto& source : lists.reports) {
    auto polled = source->poll();
    if (!polled) {
      all_reported = false;
      continue;
    }
    any_reports = any_reports || !polled->empty();
    for (auto& report : *polled) {
      reported.insert(report.node);
      state.node_reports[report.node] = std::move(report);
    }
  }
  if (all_reported && any_reports) {
    std::erase_if(state.node_reports, [&reported](const auto& e) { return !reported.contains(e.first); });
  }
}

// Each action takes an id from the shared counter before any send is tried, so ids keep rising
// even for dropped actions. Only actions the channel accepted enter the action log. A missing
// channel or a failed try_send counts as a drop, and drops are added to dropped_actions once per
// call.
void queue_actions(GrivixEventLoop& loop, std::vector<GrivixAction> actions, MonoTime now) {
  uint64_t dropped = 0;
  for (auto& action : actions) {
    const uint64_t id = loop.next_action_id->fetch_add(1, std::memory_order_relaxed);
    QueuedAction queued{std::move(action), now, id};
    if (!loop.actions) {
      ++dropped;
      continue;
    }
    // The copy is taken first because the send consumes `queued`.
    QueuedAction logged = queued;
    if (loop.actions->try_send(std::move(queued))) {
      loop.state.action_log.push_back(std::move(logged));
    } else {
      ++dropped;
    }
  }
  if (dropped != 0) loop.dropped_actions->fetch_add(dropped, std::memory_order_relaxed);
}

}  // namespace

asio::awaitable<Status<GrivixSubmitError>> submit_grivix_event(GrivixSource source, GrivixEvent event) {
  auto sent = co_await source.send(std::move(event));
  if (!sent) co_return Status<GrivixSubmitError>(Err{GrivixSubmitError{}});
  co_return Status<GrivixSubmitError>(Unit{});
}

// The Tick event, sources and observers all run before `now` is read and before reconcile.
void run_grivix_tick(GrivixEventLoop& loop) {
  handle_grivix_event(loop, GrivixEvent{GrivixEvent::Tick{}});
  poll_sources(loop);
  loop.tick_observers->poll_all();
  const MonoTime now = loop.state_now();

  // Heat is sampled before reconcile so the heat eviction step works on this tick's samples;
  // without a provider both are skipped.
  const auto provider = loop.heat_provider->get();
  if (provider) sample_heat(loop.heat, loop.state, *loop.config, now, *provider);
  queue_actions(loop, reconcile(loop, now, provider.get()), now);

  // One read of the failure list and of the migration rows serves both views.
  SharedRows<FailureRow> failures;
  if (loop.journals.failures) failures = loop.journals.failures->rows();
  SharedRows<MigrationRow> migrations;
  if (loop.migration_rows) migrations = SharedRows<MigrationRow>(loop.migration_rows->migration_rows());
  const auto view_at = [&](MonoTime at) { return loop.build_snapshot(at, failures, migrations); };
  loop.published->publish(view_at(now));
  // The change-detection view is taken at the runtime's start, so time passing alone changes
  // nothing in it.
  GrivixStateSnapshot view = view_at(loop.started_at);
  // The counter is bumped only when the start-anchored view differs from the one kept, or none is
  // kept yet, so the first tick always bumps it.
  if (!loop.last_view || !(*loop.last_view == view)) {
    loop.last_view = std::move(view);
    if (loop.state_changes) {
      loop.state_changes->send_if_modified([](uint64_t& counter) {
        ++counter;
        return true;
      });
    }
  }

  // Trimmed after queueing, dropping the oldest entries first, so the log keeps the newest
  // entries.
  auto& log = loop.state.action_log;
  while (log.size() > loop.config->action_capacity) log.pop_front();
}

// Returns false with no source channel or once try_recv reports Disconnected. An empty but open
// channel returns true so the loop goes back to waiting.
bool drain_grivix_events(GrivixEventLoop& loop) {
  if (!loop.events) return false;
  for (std::size_t handled = 0; handled < kDrainBatch; ++handled) {
    auto next = loop.events->try_recv();
    if (!next) return next.error().kind != runtime::mpsc::TryRecvError::Kind::Disconnected;
    handle_grivix_event(loop, *next);
  }
  return true;
}

asio::awaitable<void> run_grivix_event_loop(std::unique_ptr<GrivixEventLoop> loop) {
  if (!loop->events) co_return;  // a record without a source channel has nothing to wait on
  runtime::Interval ticks(loop->config->tick_interval.to_nanos(), runtime::MissedTick::Delay);
  ticks.reset();  // no tick at start: the first comes one period later
  for (;;) {
    // The tick is checked first, so a steady stream of events cannot starve ticks. The drain after
    // each tick then gives queued events a bounded turn.
    auto next = co_await runtime::select_biased(ticks.tick(), loop->events->recv());
    if (next.index() == 0) {
      run_grivix_tick(*loop);
      if (!drain_grivix_events(*loop)) break;
      continue;
    }
    auto& event = std::get<1>(next);
    // An empty receive means the channel is closed, which ends the task.
    if (!event) break;
    handle_grivix_event(*loop, *event);
  }
}

// The executor gets executor_config, while channel capacities come from loop_config. An empty
// snapshot carrying instance_id is published so readers find one before the first tick. The
// handles share the loop's registries and counters, so the owner can install sources, providers
// and observers after building.
GrivixRuntimeParts build_grivix_runtime(GrivixRuntimeOptions options, const Clock& clock) {
  const GrivixConfig& config = options.loop_config;
  auto [source_tx, source_rx] = runtime::mpsc::channel<GrivixEvent>(config.source_capacity);
  auto [action_tx, action_rx] = runtime::mpsc::channel<QueuedAction>(config.action_capacity);
  auto [changes_tx, changes_rx] = runtime::watch::channel<uint64_t>(0);
  auto sdk = options.sdk ? std::move(options.sdk) : std::make_shared<GrivixDaemonSdk>(clock);

  auto loop = std::make_unique<GrivixEventLoop>(options.loop_config, clock, options.instance_id);
  loop->policy = std::move(options.policy);
  loop->migration_aborter = std::move(options.migration_aborter);
  loop->migration_rows = std::move(options.migration_rows);
  loop->maintenance_hook = std::move(options.maintenance_hook);
  loop->journals.audit_sink = std::move(options.audit_sink);
  loop->journals.log_sink = std::move(options.log_sink);
  loop->journals.failure_sink = std::move(options.failure_sink);
  loop->events.emplace(std::move(source_rx));
  loop->actions.emplace(std::move(action_tx));
  loop->state_changes.emplace(std::move(changes_tx));
  GrivixStateSnapshot empty;
  empty.instance_id = options.instance_id;
  loop->published->publish(std::move(empty));

  auto executor = std::make_unique<GrivixExecutor>(
      std::make_shared<const GrivixConfig>(std::move(options.executor_config)), std::move(action_rx), sdk, clock);
  executor->record_sink = std::move(options.record_sink);
  executor->log_sink = std::move(options.executor_log_sink);

  GrivixRuntimeHandles handles{std::move(source_tx),
                               loop->published,
                               std::move(changes_rx),
                               loop->sources,
                               loop->heat_provider,
                               loop->tick_observers,
                               loop->dropped_actions,
                               loop->next_action_id,
                               std::move(sdk),
                               executor->metrics,
                               executor->log};
  return GrivixRuntimeParts{std::move(handles), std::move(loop), std::move(executor)};
}

GrivixRuntime spawn_grivix_runtime(runtime::Runtime& rt, GrivixRuntimeParts parts) {
  auto loop_task = rt.spawn(run_grivix_event_loop(std::move(parts.loop)));
  auto executor_task = rt.spawn(run_executor(std::move(*parts.executor)));
  return GrivixRuntime{std::move(parts.handles), std::move(loop_task), std::move(executor_task)};
}

GrivixRuntime start_grivix_runtime(runtime::Runtime& rt, GrivixRuntimeOptions options) {
  return spawn_grivix_runtime(rt, build_grivix_runtime(std::move(options), rt.clock()));
}

}  // namespace qel::grivix
