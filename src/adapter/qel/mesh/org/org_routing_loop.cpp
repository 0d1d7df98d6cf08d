/*
 * Runs the organisation routing work against the index as coroutines. `org_routing_loop` starts
 * runs and restarts failed ones with backoff, within a budget of failures kept over 300 s. Each
 * run claims `routing_active`, owns the index under a fresh run id, and then loops. On each pass
 * it takes the rows' work request and the wake's pending flag, pulls, backs off after repeated
 * refusals, and waits for a deadline, wake, row change or shutdown. However a run ends,
 * `RunCleanup` publishes an empty routing state, releases the index owner and clears
 * `routing_active`. A streak of refused pulls forces a full resync.
 */
#include "src/adapter/qel/mesh/org/org_routing_loop.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

namespace qel::mesh {

using namespace std::chrono_literals;

// Doubles from 100 ms for each kept failure: 0 gives 100 ms, 3 gives 800 ms, 8 gives 25.6 s, and 9
// or more gives the 30 s cap.
std::chrono::milliseconds restart_delay(size_t failures_kept) {
  const size_t n = std::min<size_t>(failures_kept, 9);  // 100 ms << 9 is past the cap already
  return std::min<std::chrono::milliseconds>(100ms * (uint64_t{1} << n), 30s);
}

// No sleep up to kYieldOnlyStreak; beyond it, 2 ms << (streak - 4), with the shift capped at 16
// and the result capped at 250 ms. A streak of 6 past the threshold waits 8 ms; from 11 on the cap
// holds.
std::chrono::milliseconds failure_backoff(uint32_t streak) {
  if (streak <= kYieldOnlyStreak) return 0ms;
  const uint32_t exponent = std::min<uint32_t>(streak - 4, 16);
  return std::min<std::chrono::milliseconds>(2ms * (uint64_t{1} << exponent), 250ms);
}

namespace {

// Stop: end the loop without a run; Busy: another run holds the index, so this loop ends without
// touching the state that run publishes.
enum class RunEnd { Clean, Abandoned, Failure, Stop, Busy };

uint64_t wall_seconds() {
  const auto since = runtime::Runtime::current().clock().wall().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// What every run does at its end, however it ends (an abort included).
struct RunCleanup {
  const OrgRoutingContext& ctx;
  uint64_t run_id = 0;
  bool owner_set = false;
  // Runs on every exit from `run` after the claim, an abort included; it clears the owner only if
  // `set_owner` was reached.
  ~RunCleanup() {
    ctx.state->publish(OrgRoutingState::empty());
    if (owner_set) ctx.index->clear_owner(run_id);
    ctx.routing_active->store(false, std::memory_order_release);
  }
};

// None maps to resume; each kind passes the wake's pending flag through.
PullRequest to_pull_request(RowsWorkRequest request, bool pending) {
  switch (request.kind) {
    case RowsWorkRequest::Kind::Full:
      return PullRequest::full(pending);
    case RowsWorkRequest::Kind::Keys:
      return PullRequest::by_key(std::move(request.keys), pending);
    case RowsWorkRequest::Kind::None:
      break;
  }
  return PullRequest::resume(pending);
}

// What a run carries from pass to pass: the streak of refused pulls and whether a resync is due.
struct PassState {
  uint32_t streak = 0;
  bool resync = false;
};

// The work the rows asked for since the last pass; while resyncing, any work is everything.
RowsWorkRequest take_work(const OrgRoutingContext& ctx, const PassState& pass, bool pending) {
  RowsWorkRequest request;
  {
    wire::MutexLock lock(ctx.rows->mutex);
    // Taking the request empties the slot, so each request reaches at most one pull.
    request = std::exchange(ctx.rows->work_request, RowsWorkRequest{});
  }
  // While resyncing, a key list or a bare pending wake widens to a full pull; None without pending
  // stays idle.
  if (pass.resync && (request.kind == RowsWorkRequest::Kind::Keys || (request.kind == RowsWorkRequest::Kind::None && pending)))
    request = RowsWorkRequest::full();
  return request;
}

void note_success(const OrgRoutingContext& ctx, PassState& pass) {
  pass.streak = 0;
  ctx.stats->failure_streak.store(0);
}

// The streak saturates at UINT32_MAX. The compare-exchange loop only ever raises the longest
// streak, so concurrent writers keep the maximum. A resync is forced only when the streak reaches
// kForcedResyncStreak exactly.
void note_refusal(const OrgRoutingContext& ctx, uint64_t run_id, PassState& pass) {
  if (pass.streak < UINT32_MAX) ++pass.streak;
  ctx.stats->failure_streak.store(pass.streak);
  uint64_t longest = ctx.stats->longest_failure_streak.load();
  while (pass.streak > longest && !ctx.stats->longest_failure_streak.compare_exchange_weak(longest, pass.streak)) {
  }
  if (pass.streak == kForcedResyncStreak) {
    pass.resync = true;
    ctx.state->publish(OrgRoutingState::resyncing(run_id));
    ctx.stats->forced_resyncs.fetch_add(1);
  }
}

// One pull of `request` from the index and what it means for the run's state; how the run ends
// when it must.
std::optional<RunEnd> pull_pass(const OrgRoutingContext& ctx, uint64_t run_id, RowsWorkRequest request, bool pending,
                                PassState& pass) {
  // Only a full pull that finds nothing pending publishes healthy and ends the resync. Progress or
  // refusal on a full pull keeps resync set, so the next request widens again.
  const bool full = request.kind == RowsWorkRequest::Kind::Full;
  if (full) ctx.state->publish(OrgRoutingState::resyncing(run_id));
  const auto pulled = ctx.index->pull(run_id, to_pull_request(std::move(request), pending));
  // An empty pull result ends the run as a failure, which the outer loop may restart.
  if (!pulled) return RunEnd::Failure;
  switch (pulled->kind) {
    case PullOutcome::Kind::NothingPending:
      if (ctx.shutdown_flag->load()) return RunEnd::Clean;
      if (full) {
        ctx.state->publish(OrgRoutingState::healthy(run_id));
        pass.resync = false;
      }
      note_success(ctx, pass);
      break;
    case PullOutcome::Kind::Progress:
      note_success(ctx, pass);
      if (full) pass.resync = true;
      break;
    case PullOutcome::Kind::Refused:
      if (full) pass.resync = true;
      note_refusal(ctx, run_id, pass);
      break;
  }
  return std::nullopt;
}

// Until there is work again: an expired deadline (expired at once), a wake, a change of the rows
// or the next deadline. How the run ends when it must.
asio::awaitable<std::optional<RunEnd>> wait_for_work(const OrgRoutingContext& ctx,
                                                     runtime::watch::Receiver<uint64_t>& changes) {
  auto& shutting_down = *ctx.shutdown_flag;
  const auto [found, deadline] = ctx.index->next_deadline();
  const uint64_t now = wall_seconds();
  // An overdue deadline expires rows right away and returns for another pass; a wake is signalled
  // only if something expired.
  if (found && deadline <= now) {
    if (ctx.index->expire(now) > 0) ctx.wake->notify();
    co_return std::nullopt;
  }

  auto stop = ctx.shutdown->notified();
  if (shutting_down.load()) co_return RunEnd::Clean;
  auto woken = ctx.wake->notifier().notified();
  auto changed = changes.changed();
  bool closed = false, stopped = false;
  if (found) {
    // A far deadline is re-read after a day rather than scheduled.
    const uint64_t seconds = std::min<uint64_t>(deadline - now, 86400);
    auto first = co_await runtime::select(runtime::sleep(std::chrono::seconds(seconds)), std::move(woken),
                                          std::move(changed), std::move(stop));
    // A changes result of false means the notifier's sender was dropped.
    stopped = first.index() == 3;
    closed = first.index() == 2 && !std::get<2>(first);
  } else {
    auto first = co_await runtime::select(std::move(woken), std::move(changed), std::move(stop));
    stopped = first.index() == 2;
    closed = first.index() == 1 && !std::get<1>(first);
  }
  if (stopped) co_return RunEnd::Clean;
  // A closed notifier outside shutdown abandons the run, and the outer loop does not restart it.
  if (closed) co_return shutting_down.load() ? RunEnd::Clean : RunEnd::Abandoned;
  co_return std::nullopt;
}

asio::awaitable<RunEnd> run(const OrgRoutingContext& ctx) {
  auto& shutting_down = *ctx.shutdown_flag;
  // Busy when another run holds `routing_active`; Stop when shutdown is set or run ids are used
  // up.
  if (shutting_down.load()) co_return RunEnd::Stop;
  bool expected = false;
  if (!ctx.routing_active->compare_exchange_strong(expected, true)) co_return RunEnd::Busy;
  RunCleanup cleanup{ctx};
  {
    wire::MutexLock lock(ctx.rows->mutex);
    // Each new run starts with a full request, so its first pull covers everything.
    ctx.rows->work_request = RowsWorkRequest::full();
  }
  const uint64_t previous = ctx.stats->runs.load();
  // Run ids start at 1, and the counter never wraps past UINT64_MAX.
  if (previous == UINT64_MAX || shutting_down.load()) co_return RunEnd::Stop;
  const uint64_t run_id = previous + 1;
  ctx.stats->runs.store(run_id);
  cleanup.run_id = run_id;
  ctx.index->set_owner(run_id);
  cleanup.owner_set = true;

  PassState pass;
  auto changes = ctx.rows->subscribe_changes();
  for (;;) {
    if (shutting_down.load()) co_return RunEnd::Clean;
    const bool pending = ctx.wake->take_pending();
    // Marks changes seen before taking work, so a change published afterwards still wakes
    // `wait_for_work`.
    changes.mark_seen();
    RowsWorkRequest request = take_work(ctx, pass, pending);
    const bool idle = request.kind == RowsWorkRequest::Kind::None && !pending;
    if (!idle) {
      if (const auto end = pull_pass(ctx, run_id, std::move(request), pending, pass)) co_return *end;
    }

    if (pass.streak > kYieldOnlyStreak) {
      auto stop = ctx.shutdown->notified();
      if (shutting_down.load()) co_return RunEnd::Clean;
      auto first = co_await runtime::select(runtime::sleep(failure_backoff(pass.streak)), std::move(stop));
      if (first.index() == 1) co_return RunEnd::Clean;
    }
    // After a pull, yields once before waiting.
    if (!idle) co_await runtime::yield_now();

    if (const auto end = co_await wait_for_work(ctx, changes)) co_return *end;
  }
}

}  // namespace

// Busy returns without publishing, leaving the state to the run that holds the index. Clean and
// Stop break, and Abandoned is counted, then breaks. Each failure is recorded with its time, and
// failures older than 300 s are dropped. Once kRestartBudget failures are already kept the loop
// gives up; otherwise it sleeps restart_delay(kept) or until shutdown.
asio::awaitable<void> org_routing_loop(OrgRoutingContext ctx) {
  std::deque<WallTime> failures;
  for (;;) {
    if (ctx.shutdown_flag->load()) break;
    const RunEnd end = co_await run(ctx);
    if (end == RunEnd::Busy) co_return;
    if (end != RunEnd::Failure && end != RunEnd::Abandoned) break;
    if (end == RunEnd::Abandoned) {
      ctx.stats->abandoned_runs.fetch_add(1);
      break;
    }
    const WallTime now = runtime::Runtime::current().clock().wall();
    std::erase_if(failures, [&](WallTime t) { return t <= now - std::chrono::seconds(300); });
    const size_t kept = failures.size();
    failures.push_back(now);
    if (kept >= kRestartBudget) break;
    auto stop = ctx.shutdown->notified();
    if (ctx.shutdown_flag->load()) break;
    co_await runtime::select(runtime::sleep(restart_delay(kept)), std::move(stop));
  }
  ctx.state->publish(OrgRoutingState::empty());
}

}  // namespace qel::mesh
