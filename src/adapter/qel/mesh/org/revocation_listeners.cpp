/*
 * Implements the two listeners that react to raised revocation floors, and the helpers that
 * register them. Each listener first enters its guard scope and returns when not admitted. It then
 * checks that the store it was built for is still the installed one before touching anything. Each
 * registration creates a fresh guard and passes that same guard both to the listener and to
 * `watch_revocations`.
 */
#include "src/adapter/qel/mesh/org/revocation_listeners.hpp"

#include "src/adapter/qel/mesh/org/ownership_floors.hpp"
#include "wire/src/mutex.hpp"

namespace qel::mesh {

using identity::RaisedFloor;
using pelorin::CallOutcome;

PendingCallListener::PendingCallListener(std::shared_ptr<identity::RevocationListenerGuard> guard,
                                         std::weak_ptr<NodeEntry> entry, std::weak_ptr<identity::RevocationCore> core)
    : guard_(std::move(guard)), entry_(std::move(entry)), core_(core.lock().get()) {}

void PendingCallListener::on_floors_raised(std::span<const RaisedFloor> raised) {
  identity::GuardScope scope(*guard_);
  if (!scope.admitted()) return;
  auto entry = entry_.lock();
  if (!entry) return;
  pelorin::CallCompletions completions;
  {
    wire::MutexLock lock(entry->mutex);
    // Only the store this listener was registered on may fail calls. A replaced or removed store
    // returns here before the update generation moves.
    if (!entry->installed_store || entry->installed_store.get() != core_) return;
    // Saturates at UINT64_MAX rather than wrapping to 0.
    if (entry->update_generation < UINT64_MAX) ++entry->update_generation;
    // An empty list is the reset notification: every pending call fails with AuthorityReset.
    if (raised.empty()) {
      pelorin::complete_pending_calls_where(entry->pending, [](const pelorin::PendingCall&) { return true; },
                                            CallOutcome::of(CallOutcome::Kind::AuthorityReset), completions);
    } else {
      pelorin::complete_pending_calls_where(
          entry->pending,
          [&](const pelorin::PendingCall& call) {
            // Only calls that carry a caller binding can be revoked; a call without one stays
            // pending.
            return call.caller_binding && call.caller_binding->below_any(raised);
          },
          CallOutcome::of(CallOutcome::Kind::CallerRevoked), completions);
    }
  }
  // The completions run after the block above released the entry's mutex, so no callback runs
  // under it.
  completions.run();
}

OwnershipListener::OwnershipListener(std::shared_ptr<identity::RevocationListenerGuard> guard, OwnershipTargets targets,
                                     std::weak_ptr<identity::RevocationCore> core)
    : guard_(std::move(guard)), targets_(std::move(targets)), core_(std::move(core)) {}

void OwnershipListener::on_floors_raised(std::span<const RaisedFloor> raised) {
  identity::GuardScope scope(*guard_);
  if (!scope.admitted()) return;
  auto installed = targets_.installed ? targets_.installed->load() : nullptr;
  auto core = core_.lock();
  // Any missing store, or a store in the node's slot other than this listener's, makes the
  // notification a no-op.
  if (!installed || !core || installed != core) return;

  if (targets_.capability_index)
    for (const auto& f : raised) apply_ownership_retraction(*targets_.capability_index, f.org, f.member, f.floor);

  if (targets_.epoch) {
    RevocationEpoch::Advance step;
    uint64_t counter;
    {
      wire::MutexLock lock(targets_.epoch->mutex);
      step = targets_.epoch->advance_locked();
      counter = targets_.epoch->counter();
    }
    if (targets_.record_index) {
      // A raised epoch drops rows older than the new counter, and the first exhaustion clears the
      // whole record index. AlreadyExhausted leaves the index as it is.
      if (step == RevocationEpoch::Advance::Raised) {
        targets_.record_index->invalidate_before_epoch(counter);
      } else if (step == RevocationEpoch::Advance::ExhaustedNow) {
        targets_.record_index->clear_all();
      }
    }
  }

  // Rows and org capabilities are updated after the epoch step, with the epoch mutex already
  // released.
  if (targets_.rows) targets_.rows->remove_below_floors_and_publish(raised);
  if (targets_.org_capabilities) targets_.org_capabilities->raise_floors(raised);
}

std::unique_ptr<identity::RevocationWatcher> watch_pending_calls(const std::shared_ptr<identity::RevocationCore>& core,
                                                                 const std::shared_ptr<NodeEntry>& entry) {
  auto guard = std::make_shared<identity::RevocationListenerGuard>();
  return identity::watch_revocations(core, guard, std::make_shared<PendingCallListener>(guard, entry, core));
}

std::unique_ptr<identity::RevocationWatcher> watch_ownership(const std::shared_ptr<identity::RevocationCore>& core,
                                                             OwnershipTargets targets) {
  auto guard = std::make_shared<identity::RevocationListenerGuard>();
  return identity::watch_revocations(core, guard, std::make_shared<OwnershipListener>(guard, std::move(targets), core));
}

}  // namespace qel::mesh
