/*
 * Completion happens in two steps. The table-side functions mark a call completed, store its
 * outcome, release its waiters' permits and queue an item in `CallCompletions`. `run` later hands
 * each queued outcome to its signal and invokes the callback. Bulk completion first collects keys
 * with their owners, then completes each through `complete_pending_call`, so the owner check and
 * the byte release live in one place.
 */
#include "src/adapter/qel/pelorin/pending_call_table.hpp"

#include "wire/src/mutex.hpp"

#include <optional>
#include <utility>

namespace qel::pelorin {

void deliver_call_result(CallSignal& signal, CallOutcome outcome) {
  {
    wire::MutexLock lock(signal.mutex_);
    // Later outcomes are dropped, but the reader is still woken.
    if (!signal.outcome_) signal.outcome_ = std::move(outcome);
  }
  signal.ready_.notify_waiters();
}

std::optional<CallOutcome> CallSignal::get() const {
  wire::MutexLock lock(mutex_);
  return outcome_;
}

void CallCompletions::add(std::shared_ptr<CallSignal> signal, std::function<void(const CallOutcome&)> on_complete,
                          CallOutcome outcome) {
  items_.push_back(Item{std::move(signal), std::move(on_complete), std::move(outcome)});
}

void CallCompletions::run() {
  // A callback may complete further calls into this same list: take it whole each round.
  while (!items_.empty()) {
    std::vector<Item> items = std::exchange(items_, {});
    for (Item& item : items) {
      if (item.signal) deliver_call_result(*item.signal, item.outcome);
      if (item.on_complete) item.on_complete(item.outcome);
    }
  }
}

bool complete_pending_call(PendingCallTable& table, const PendingCallKey& key, uintptr_t completer, CallOutcome outcome,
                           CallCompletions& completions) {
  auto it = table.calls.find(key);
  if (it == table.calls.end()) return false;
  PendingCall& call = it->second;
  // Both a foreign completer and a second completion return false here, before anything changes.
  if (call.owner != completer || call.completed == kCallCompleted) return false;
  call.completed = kCallCompleted;
  // A copy stays in the table; the argument itself is moved into the completions below.
  call.outcome = outcome;
  for (const std::shared_ptr<Waiter>& waiter : std::exchange(call.waiters, {})) {
    std::optional<BytePermit> permit = waiter->take();
    // A waiter with no permit to give is skipped.
    if (!permit) continue;
    // Counted only when this call did the release, so a permit its holder already released is not
    // counted.
    if (release_byte_permit(*permit) && permit->budget()) permit->budget()->count_released_by_completion();
  }
  table.wake.notify_waiters();
  // Completed once: the callback leaves the table with its outcome.
  completions.add(call.signal, std::exchange(call.on_complete, nullptr), std::move(outcome));
  return true;
}

size_t complete_pending_calls_where(PendingCallTable& table, const std::function<bool(const PendingCall&)>& select,
                                    const CallOutcome& outcome, CallCompletions& completions) {
  // Pairing each key with the call's own owner makes the owner check in `complete_pending_call`
  // pass. A `select` that is true for an already completed call is filtered out here.
  std::vector<std::pair<PendingCallKey, uintptr_t>> chosen;
  for (const auto& [key, call] : table.calls)
    if (call.completed != kCallCompleted && select(call)) chosen.emplace_back(key, call.owner);
  size_t done = 0;
  for (const auto& [key, owner] : chosen)
    if (complete_pending_call(table, key, owner, outcome, completions)) ++done;
  return done;
}

size_t fail_all_pending_calls(PendingCallTable& table, const CallOutcome& outcome, CallCompletions& completions) {
  return complete_pending_calls_where(table, [](const PendingCall&) { return true; }, outcome, completions);
}

size_t record_watch_event(PendingCallTable& table, WatchEventHistory& history, const WatchEvent& event,
                          CallCompletions& completions) {
  // Recorded before matching, and recorded even when no call matches.
  history.record(event);
  return complete_pending_calls_where(
      table,
      [&](const PendingCall& call) {
        return call.peer == event.peer && call.session == event.session && call.peer_key == event.peer_key;
      },
      CallOutcome::of(CallOutcome::Kind::PeerReset), completions);
}

}  // namespace qel::pelorin
