#include "src/runtime/notify.hpp"

#include "src/runtime/waiter_list.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <mutex>

namespace qel::runtime {

struct Notify::State {
  wire::Mutex mu;
  uint64_t epoch QEL_GUARDED_BY(mu) = 0;  // counts notify_waiters calls
  bool permit QEL_GUARDED_BY(mu) = false;
  WaiterList waiters QEL_GUARDED_BY(mu);

  // Under `mu`: hands the notification to the longest waiting wait, or stores the permit.
  void notify_one_locked() QEL_REQUIRES(mu) {
    if (WaiterNode* n = waiters.pop_front()) {
      n->handed = true;
      n->waker->wake();
    } else {
      permit = true;
    }
  }
};

namespace {

struct Notified {
  using Value = Unit;
  uint64_t epoch;  // notify_waiters calls before the wait was created

  std::optional<Unit> take(Notify::State& st, WaiterNode& self) QEL_REQUIRES(st.mu) {
    if (self.handed) {
      self.handed = false;
      return Unit{};
    }
    if (st.epoch != epoch || st.permit) {
      if (st.epoch == epoch) st.permit = false;
      return Unit{};
    }
    return std::nullopt;
  }

  // A notify_one that chose this wait goes on to the next one.
  void give_back(Notify::State& st, WaiterNode& self) QEL_REQUIRES(st.mu) {
    if (!self.handed) return;
    self.handed = false;
    st.notify_one_locked();
  }
};

}  // namespace

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  wire::MutexLock lock(st_->mu);
  st_->notify_one_locked();
}

void Notify::notify_waiters() {
  wire::MutexLock lock(st_->mu);
  ++st_->epoch;
  st_->waiters.wake_all();
}

Wait<void> Notify::notified() {
  uint64_t epoch = 0;
  {
    wire::MutexLock lock(st_->mu);
    epoch = st_->epoch;
  }
  return list_wait<void>(st_, Notified{epoch});
}

}  // namespace qel::runtime
