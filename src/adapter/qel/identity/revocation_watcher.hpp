#pragma once
// Keeping a revocation listener from running after its owner let go of it.
//
// A `RevocationListenerGuard` is shared by a listener and its `RevocationWatcher`. The listener
// brackets each notification with `enter` (refused once the guard is closed) and `leave`
// (`GuardScope` does both). Releasing the watcher closes the guard, waits until no notification of
// the listener is running, and unregisters the listener from its store core. A release made from
// inside one of the listener's own notifications, on the same thread, does not wait for itself.
//
// Thread-safety: any thread. Many notifications of one listener may run at once; the guard admits
// them all until it is closed. The watcher's release blocks, so it must not run on a thread that
// another running notification of the same listener waits for.

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::identity {

class RevocationListenerGuard {
 public:
  // True when the listener may run; then `leave` must follow on the same thread.
  bool enter();
  void leave();

  bool closed() const;
  uint64_t in_flight() const;

 private:
  friend class RevocationWatcher;
  // Closes the guard and, unless `reentrant`, waits until no notification runs.
  void close(bool reentrant);
  // How many notifications of this guard run on the calling thread.
  size_t depth_on_this_thread() const;

  mutable wire::Mutex mutex_;
  std::condition_variable_any idle_;
  uint64_t in_flight_ QEL_GUARDED_BY(mutex_) = 0;
  bool closed_ QEL_GUARDED_BY(mutex_) = false;
  size_t releasers_ QEL_GUARDED_BY(mutex_) = 0;
};

// `enter` on construction; `leave` on destruction when admitted.
class GuardScope {
 public:
  explicit GuardScope(RevocationListenerGuard& guard) : guard_(guard), admitted_(guard.enter()) {}
  ~GuardScope() {
    if (admitted_) guard_.leave();
  }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  RevocationListenerGuard& guard_;
  const bool admitted_;
};

class RevocationWatcher {
 public:
  RevocationWatcher(std::weak_ptr<RevocationCore> core, std::shared_ptr<RevocationListenerGuard> guard, uint64_t listener_id);
  // Releases.
  ~RevocationWatcher();
  RevocationWatcher(const RevocationWatcher&) = delete;
  RevocationWatcher& operator=(const RevocationWatcher&) = delete;

  // Closes the guard, waits for running notifications (not for the caller's own), and removes the
  // listener's registrations from the core when the core still exists. Idempotent.
  void release();

  uint64_t listener_id() const { return listener_id_; }
  const std::shared_ptr<RevocationListenerGuard>& guard() const { return guard_; }

 private:
  std::weak_ptr<RevocationCore> core_;
  std::shared_ptr<RevocationListenerGuard> guard_;
  uint64_t listener_id_;
  bool released_ = false;
};

// Registers `listener` (which holds `guard`) on `core` and returns the watcher that unregisters it.
std::unique_ptr<RevocationWatcher> watch_revocations(const std::shared_ptr<RevocationCore>& core,
                                                     std::shared_ptr<RevocationListenerGuard> guard,
                                                     std::shared_ptr<RevocationListener> listener);

}  // namespace qel::identity
