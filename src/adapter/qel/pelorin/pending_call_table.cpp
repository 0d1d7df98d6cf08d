#include "src/adapter/qel/pelorin/pending_call_table.hpp"

namespace qel::pelorin {

void CallSignal::deliver(CallOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (!outcome_) outcome_ = std::move(outcome);
  }
  ready_.notify_waiters();
}

std::optional<CallOutcome> CallSignal::get() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

bool complete_pending_call(PendingCallTable& table, const PendingCallKey& key, uintptr_t completer, CallOutcome outcome) {
  auto it = table.calls.find(key);
  if (it == table.calls.end()) return false;
  PendingCall& call = it->second;
  if (call.owner != completer || call.completed == kCallCompleted) return false;
  call.completed = kCallCompleted;
  call.outcome = outcome;
  table.wake.notify_waiters();
  if (call.signal) call.signal->deliver(outcome);
  if (call.on_complete) call.on_complete(outcome);
  return true;
}

size_t complete_pending_calls_where(PendingCallTable& table, const std::function<bool(const PendingCall&)>& select,
                                    const CallOutcome& outcome) {
  std::vector<std::pair<PendingCallKey, uintptr_t>> chosen;
  for (const auto& [key, call] : table.calls)
    if (call.completed != kCallCompleted && select(call)) chosen.emplace_back(key, call.owner);
  size_t done = 0;
  for (const auto& [key, owner] : chosen)
    if (complete_pending_call(table, key, owner, outcome)) ++done;
  return done;
}

}  // namespace qel::pelorin
