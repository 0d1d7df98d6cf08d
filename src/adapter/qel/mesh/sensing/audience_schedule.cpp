/*
 * Keeps the refresh schedule and the deferred member removals of audience registrations, and runs
 * the sweeper coroutine that works through both. `maintain` and `enqueue_member_removal` change
 * `OrgAudienceState` under its mutex: `refresh_entries` is keyed by registration key,
 * `refresh_deadlines` is ordered by (time, seq), and the pending removals share one deadline. Both
 * start the sweeper if needed and wake it only when the new deadline comes before the earliest one
 * seen before the change. Each pass of the sweeper takes one action from `decide` under the mutex,
 * then reconciles or refreshes with the mutex released. Those outcomes feed back into `maintain`
 * or `enqueue_member_removal`.
 */
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"

#include "src/adapter/qel/mesh/sensing/audience_reconcile.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace qel::mesh {

namespace {

using sensing::OrgAudienceEntry;
using sensing::OrgAudienceState;
using sensing::PendingRemoval;
using sensing::RegistrationKey;

// Floor for every computed delay, so halving a zero or tiny interval still gives a positive wait.
constexpr Duration kShortestDelay = Duration::from_millis(1);

using sensing::count_in;

MonoTime after(MonoTime now, Duration d) { return deadline_after(now, d.to_nanos()); }

// Converts to an unsigned count, so `later` must not be before `earlier`; `maintain` only calls it
// once the lease expiry is past now.
Duration duration_between(MonoTime earlier, MonoTime later) {
  return Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<Nanos>(later - earlier).count()));
}

// The deferred removals' delay: half the node's longest interval, 1 ms at least.
Duration removal_delay(const SensingContext& ctx) {
  // For example, a longest interval of 10 s makes every batch of removals wait 5 s.
  return std::max(sensing::halve(ctx.settings.max_interval), kShortestDelay);
}

void wake(const SensingContext& ctx) {
  if (ctx.audience_notifier) ctx.audience_notifier->notify_one();
}

// Starts the sweeper unless the slot already holds one. The caller holds the state's mutex.
void spawn_locked(const SensingContext& ctx, OrgAudienceState& state, BatchYieldObserver observer) {
  // With no runtime on this thread or no notifier, no sweeper is started, but the state is still
  // updated; a later call from a runtime thread starts it.
  runtime::Runtime* rt = runtime::Runtime::try_current();
  if (!rt || !ctx.audience_notifier) return;
  // The slot is changed only inside `with`, so two concurrent calls cannot spawn two sweepers.
  // Nothing here resets it, so a finished sweeper is not started again.
  state.sweeper->with([&](std::optional<runtime::JoinHandle<void>>& task) {
    if (task) return;
    task = rt->spawn(org_audience_sweeper(ctx, std::move(observer)));
  });
}

// With no earliest deadline the sweeper may be waiting only on the notifier, so any new deadline
// needs a wake. For example, with a sleep until 100 ms, a new deadline at 50 ms wakes it and one
// at 150 ms does not.
bool wakes_earlier(std::optional<MonoTime> earliest, MonoTime at) { return !earliest || at < *earliest; }

// One decision of the sweeper, made under the state's mutex.
struct Closed {};
struct Batch {
  std::vector<PendingRemoval> removals;
};
struct Expired {
  RegistrationKey key;
  OrgAudienceEntry entry;
};
struct SleepUntil {
  MonoTime at;
};
struct Idle {};
using Action = std::variant<Closed, Batch, Expired, SleepUntil, Idle>;

// Priority order: closed, then due removals, then the soonest due refresh, then sleep until the
// earliest deadline, else idle.
Action decide(const SensingContext& ctx, OrgAudienceState& state) {
  wire::MutexLock lock(state.mu);
  const MonoTime now = ctx.clock->now();
  if (state.closed_locked()) return Closed{};
  if (!state.pending.empty() && state.pending_deadline && *state.pending_deadline <= now) {
    // The whole list moves out and the deadline is cleared, so removals queued later start a fresh
    // deadline.
    Batch batch{std::move(state.pending)};
    state.pending.clear();
    state.pending_deadline.reset();
    return batch;
  }
  // The first element is the soonest deadline, and `seq` breaks ties between keys due at the same
  // instant.
  if (!state.refresh_deadlines.empty() && state.refresh_deadlines.begin()->first.first <= now) {
    RegistrationKey key = state.refresh_deadlines.begin()->second;
    // The entry leaves the schedule before it is reconciled. Only outcomes 0–2 reschedule it
    // through `maintain`, so a Missing or Superseded key ends up with no entry.
    std::optional<OrgAudienceEntry> entry = state.remove(key);
    return Expired{std::move(key), *entry};
  }
  if (const auto at = state.earliest()) return SleepUntil{*at};
  return Idle{};
}

}  // namespace

// For example, a 10 s interval with 4 s of lease left gives min(5 s, 2 s) = 2 s. With no lease
// left, or a zero lease, it gives 5 s. A 1 ns interval halves to 0 and is raised to 1 ms.
Duration retry_delay(Duration interval, std::optional<Duration> lease_left) {
  Duration delay = sensing::halve(interval);
  if (lease_left && !lease_left->is_zero()) delay = std::min(delay, sensing::halve(*lease_left));
  return std::max(delay, kShortestDelay);
}

void maintain(const SensingContext& ctx, const RegistrationKey& key, uint64_t generation, Duration interval,
              uint8_t mode, std::optional<MonoTime> lease_expiry) {
  const MonoTime now = ctx.clock->now();
  OrgAudienceState& state = *ctx.sensing.org_audiences;
  MonoTime next{};
  std::optional<MonoTime> earliest;
  {
    wire::MutexLock lock(state.mu);
    if (state.closed_locked()) return;
    const auto existing = state.refresh_entries.find(key);
    const OrgAudienceEntry* e = existing == state.refresh_entries.end() ? nullptr : &existing->second;
    switch (mode) {
      case kRefreshAfterSuccess:
        next = after(now, interval);
        // The `lease_expiry` argument is ignored here: after a success the serving node's lease is
        // taken to run the longest interval from now.
        lease_expiry = after(now, ctx.settings.max_interval);
        break;
      case kRefreshNow:
        // Any entry already scheduled for this generation stays, whatever its time, so repeated
        // adds of members never pull a refresh forward.
        if (e && e->generation == generation) return;
        count_in(state.stats.schedule_immediate);
        next = now;
        lease_expiry.reset();
        break;
      default: {
        std::optional<Duration> left;
        if (lease_expiry && *lease_expiry > now) left = duration_between(now, *lease_expiry);
        next = after(now, retry_delay(interval, left));
        break;
      }
    }
    // Checked after the mode is worked out, so a mode-1 call for an older generation is counted
    // both as immediate and as stale.
    if (e && e->generation > generation) {
      count_in(state.stats.schedule_stale);
      return;
    }
    // For the same generation the earlier time wins. For example, an entry due in 3 s stays when a
    // failure would put it 5 s out.
    if (e && e->generation == generation && next >= e->next_refresh) return;
    // The limit only refuses new keys; an existing key can always be rescheduled.
    if (!e && state.refresh_entries.size() >= state.entry_limit) {
      count_in(state.stats.entries_refused_full);
      return;
    }
    // Taken before the insert so the wake decision compares against what the sweeper may already
    // be sleeping toward.
    earliest = state.earliest();
    const uint64_t seq = state.next_seq++;
    // The old deadline is found by its stored (time, seq) and must be erased before the entry is
    // overwritten, or a stale deadline would stay in the ordered set.
    if (e) state.refresh_deadlines.erase({e->next_refresh, e->seq});
    state.refresh_entries.insert_or_assign(key, OrgAudienceEntry{lease_expiry, seq, generation, next, interval});
    state.refresh_deadlines.emplace(std::pair{next, seq}, key);
    spawn_locked(ctx, state, {});
  }
  if (wakes_earlier(earliest, next)) wake(ctx);
}

uint8_t enqueue_member_removal(const SensingContext& ctx, const PendingRemoval& removal, bool no_compaction) {
  OrgAudienceState& state = *ctx.sensing.org_audiences;
  const sensing::RegistrationTable& registrations = *ctx.sensing.registrations;
  // When the list is full, removals whose registration is gone or has moved to another generation
  // are dropped first. This runs in its own lock scope, before the main one.
  if (!no_compaction) {
    wire::MutexLock lock(state.mu);
    if (state.pending.size() >= state.pending_limit) {
      const size_t dropped = state.drop_pending_if([&](const PendingRemoval& p) {
        const auto held = registrations.lookup(p.key);
        return !held || held->generation != p.generation;
      });
      count_in(state.stats.removals_stale, dropped);
    }
  }
  const MonoTime deadline = after(ctx.clock->now(), removal_delay(ctx));
  std::optional<MonoTime> earliest;
  bool over_limit = false;
  {
    wire::MutexLock lock(state.mu);
    if (state.closed_locked()) return kRemovalRefusedClosed;
    // A member the table no longer lists counts as stale and is not queued.
    if (!registrations.has_member(removal.key, removal.member)) return kRemovalStale;
    earliest = state.earliest();
    // Going over the limit does not refuse the removal; it is still queued and only counted.
    over_limit = state.pending.size() >= state.pending_limit;
    state.pending.push_back(removal);
    // The deadline only moves earlier, so a batch runs one delay after the first removal since the
    // last batch. For example, with a 5 s delay, removals at t and t+2 s both run at t+5 s.
    if (!state.pending_deadline || deadline < *state.pending_deadline) state.pending_deadline = deadline;
    spawn_locked(ctx, state, {});
  }
  if (over_limit) count_in(state.stats.pending_over_limit);
  if (wakes_earlier(earliest, deadline)) wake(ctx);
  return kRemovalQueued;
}

void drop_orphan_entry(const SensingContext& ctx, const RegistrationKey& key, uint64_t generation) {
  const auto held = ctx.sensing.registrations->lookup(key);
  // The entry stays while the registration exists at that generation. Only an entry of that same
  // generation is removed, so a newer registration's entry survives.
  if (held && held->generation == generation) return;
  OrgAudienceState& state = *ctx.sensing.org_audiences;
  wire::MutexLock lock(state.mu);
  const auto it = state.refresh_entries.find(key);
  if (it != state.refresh_entries.end() && it->second.generation == generation) (void)state.remove(key);
}

void start_org_audience_sweeper(const SensingContext& ctx, BatchYieldObserver on_batch_yield) {
  OrgAudienceState& state = *ctx.sensing.org_audiences;
  wire::MutexLock lock(state.mu);
  spawn_locked(ctx, state, std::move(on_batch_yield));
}

asio::awaitable<void> org_audience_sweeper(SensingContext ctx, BatchYieldObserver on_batch_yield) {
  OrgAudienceState& state = *ctx.sensing.org_audiences;
  for (;;) {
    // Each pass holds the node strongly; a null hold means the node is gone and ends the task. The
    // hold is dropped before every wait so an idle sweeper does not keep the node alive.
    std::shared_ptr<const void> node;
    if (ctx.hold_node) {
      node = ctx.hold_node();
      if (!node) co_return;
    }
    // Made before the look at the state: a wake given after the look still reaches the wait.
    runtime::Wait<void> woken = ctx.audience_notifier->notified();
    Action action = decide(ctx, state);

    if (std::holds_alternative<Closed>(action)) co_return;
    if (std::holds_alternative<Idle>(action)) {
      node.reset();
      co_await std::move(woken);
      continue;
    }
    if (const auto* sleep = std::get_if<SleepUntil>(&action)) {
      const MonoTime at = sleep->at;
      node.reset();
      (void)co_await runtime::select_biased(std::move(woken), runtime::sleep_until(at));
      continue;
    }
    if (auto* expired = std::get_if<Expired>(&action)) {
      // `decide` released the mutex, so a close in between is checked again before reconciling.
      if (state.closed()) co_return;
      const OrgAudienceEntry& e = expired->entry;
      const uint8_t outcome = reconcile(ctx, expired->key, e.generation);
      if (outcome == kReconcileOk) {
        maintain(ctx, expired->key, e.generation, e.interval, kRefreshAfterSuccess, e.lease_expiry);
      } else if (outcome == kReconcileUnavailable || outcome == kReconcileFailed) {
        maintain(ctx, expired->key, e.generation, e.interval, kRefreshAfterFailure, e.lease_expiry);
      }
      node.reset();
      // Yields after every key so a run of due refreshes does not starve other tasks.
      co_await runtime::yield_now();
      continue;
    }
    auto& batch = std::get<Batch>(action).removals;
    for (size_t i = 0; i < batch.size(); ++i) {
      // Yields before items 32, 64, … and never before the first.
      if (i > 0 && i % kBatchYieldEvery == 0) {
        if (on_batch_yield) on_batch_yield(i);
        co_await runtime::yield_now();
      }
      const PendingRemoval& removal = batch[i];
      if (const auto again = refresh(ctx, removal)) {
        // A removal that must be retried is queued again with compaction skipped; if it is stale
        // or refused, it is only counted.
        const uint8_t queued = enqueue_member_removal(ctx, *again, true);
        if (queued == kRemovalStale) count_in(state.stats.removals_stale);
        if (queued == kRemovalRefusedClosed) count_in(state.stats.removal_refused_closed);
      } else {
        // Applied: the key's refresh entry goes too once the registration of that generation is
        // gone.
        drop_orphan_entry(ctx, removal.key, removal.generation);
        count_in(state.stats.member_removals_applied);
        count_in(state.stats.batch_removals_applied);
      }
      count_in(state.stats.batch_items);
    }
    node.reset();
    co_await runtime::yield_now();
  }
}

uint8_t release_audience_member(const SensingContext& ctx, const PendingRemoval& removal) {
  sensing::OrgAudienceStats& stats = ctx.sensing.org_audiences->stats;
  // The removal is tried at once. Only a retry is queued, this time with compaction, and each
  // outcome maps to applied, deferred or dropped.
  const auto again = refresh(ctx, removal);
  if (!again) {
    drop_orphan_entry(ctx, removal.key, removal.generation);
    count_in(stats.member_removals_applied);
    return kReleaseApplied;
  }
  switch (enqueue_member_removal(ctx, *again, false)) {
    case kRemovalQueued: count_in(stats.removals_deferred); return kReleaseDeferred;
    case kRemovalStale: count_in(stats.removals_stale); return kReleaseDropped;
    default: count_in(stats.removal_refused_closed); return kReleaseDropped;
  }
}

sensing::AudienceReleaseHooks audience_release_hooks(SensingContext ctx) {
  // The context is copied once into a shared pointer that both hooks share.
  auto shared = std::make_shared<const SensingContext>(std::move(ctx));
  return sensing::AudienceReleaseHooks{
      .refresh = [shared](const sensing::AudienceScopeRecord& scope) -> std::optional<uint32_t> {
        const auto removal = sensing::removal_from_scope(scope.bytes);
        // Scope bytes that name no removal give no count here and `Dropped` in `expire_due`.
        if (!removal) return std::nullopt;
        const auto held = shared->sensing.registrations->lookup(removal->key);
        if (!held || held->generation != removal->generation ||
            !shared->sensing.registrations->has_member(removal->key, removal->member)) {
          return std::nullopt;
        }
        // The member count is clamped to fit in 32 bits.
        return static_cast<uint32_t>(std::min<size_t>(held->members, UINT32_MAX));
      },
      .expire_due = [shared](const sensing::AudienceScopeRecord& scope, uint8_t) -> uint8_t {
        const auto removal = sensing::removal_from_scope(scope.bytes);
        if (!removal) return kReleaseDropped;
        return release_audience_member(*shared, *removal);
      },
  };
}

uint64_t add_audience_member(const SensingContext& ctx, const RegistrationKey& key,
                             std::shared_ptr<const sensing::SensingInterest> interest, uint64_t member,
                             Duration interval, bool org_scoped) {
  uint64_t generation = 0;
  {
    // Table changes are made under the operation lock; `add_member` decides whether the fresh
    // generation is used or an existing one kept.
    wire::MutexLock operation(*ctx.sensing.audience_operation_lock);
    sensing::RegistrationTable& table = *ctx.sensing.registrations;
    generation = table.add_member(key, std::move(interest), member, interval, table.fresh_generation(), org_scoped);
  }
  // Re-read after the lock because the registration's interval may have been lowered by another
  // member. It falls back to the requested interval if the key is already gone.
  const auto held = ctx.sensing.registrations->lookup(key);
  // Mode 1 does nothing when the key is already scheduled for this generation, so only a new
  // registration gets its immediate refresh.
  maintain(ctx, key, generation, held ? held->interval : interval, kRefreshNow, std::nullopt);
  return generation;
}

}  // namespace qel::mesh
