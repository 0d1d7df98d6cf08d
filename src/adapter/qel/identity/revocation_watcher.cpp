/*
 * Tracks, per guard, how many notifications are running and whether it is closed, and keeps a
 * thread-local stack of the guards whose listener runs on this thread. enter and leave update
 * both. close marks the guard closed and, unless called from inside its own notification, waits on
 * idle_ until in_flight_ reaches zero. release closes the guard before unregistering the listener,
 * so a notification already copied out by notify_listeners is refused by enter.
 */
#include "src/adapter/qel/identity/revocation_watcher.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <vector>

namespace qel::identity {

namespace {
// The guards whose listeners run on this thread, one per nested notification.
thread_local std::vector<const RevocationListenerGuard*> running_guards;
}  // namespace

bool RevocationListenerGuard::enter() {
  {
    wire::MutexLock lock(mutex_);
    if (closed_) return false;
    ++in_flight_;
  }
  running_guards.push_back(this);
  return true;
}

void RevocationListenerGuard::leave() {
  auto it = std::find(running_guards.rbegin(), running_guards.rend(), this);
  // Removes the innermost entry for this guard; std::next(it).base() is the forward position of
  // that same element.
  if (it != running_guards.rend()) running_guards.erase(std::next(it).base());
  wire::MutexLock lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (in_flight_ == 0 && releasers_ > 0) idle_.notify_all();
}

bool RevocationListenerGuard::closed() const {
  wire::MutexLock lock(mutex_);
  return closed_;
}

uint64_t RevocationListenerGuard::in_flight() const {
  wire::MutexLock lock(mutex_);
  return in_flight_;
}

size_t RevocationListenerGuard::depth_on_this_thread() const {
  return static_cast<size_t>(std::count(running_guards.begin(), running_guards.end(), this));
}

void RevocationListenerGuard::close(bool reentrant) {
  wire::MutexLock lock(mutex_);
  closed_ = true;
  if (reentrant) return;
  ++releasers_;
  // A reentrant close skips this wait, since in_flight_ counts the caller's own notification and
  // would never reach zero.
  idle_.wait(lock, [&]() QEL_REQUIRES(mutex_) { return in_flight_ == 0; });
  --releasers_;
}

RevocationWatcher::RevocationWatcher(std::weak_ptr<RevocationCore> core, std::shared_ptr<RevocationListenerGuard> guard,
                                     uint64_t listener_id)
    : core_(std::move(core)), guard_(std::move(guard)), listener_id_(listener_id) {}

RevocationWatcher::~RevocationWatcher() { release(); }

void RevocationWatcher::release() {
  if (released_) return;
  released_ = true;
  if (guard_) guard_->close(guard_->depth_on_this_thread() > 0);
  if (auto core = core_.lock()) core->remove_listener(listener_id_);
}

std::unique_ptr<RevocationWatcher> watch_revocations(const std::shared_ptr<RevocationCore>& core,
                                                     std::shared_ptr<RevocationListenerGuard> guard,
                                                     std::shared_ptr<RevocationListener> listener) {
  const uint64_t id = core->add_listener(std::move(listener));
  return std::make_unique<RevocationWatcher>(core, std::move(guard), id);
}

}  // namespace qel::identity
