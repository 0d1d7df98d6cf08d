/*
 * Keeps the count, the closed flag and a first-come line of waiters in one State behind a mutex,
 * shared by the Semaphore, its permits and its pending acquires. An acquire takes permits on its
 * first poll only if nobody waits and enough are free; otherwise it joins the line. Whenever
 * permits come back or the head leaves, grant_locked sets permits aside for the waiters at the
 * head and wakes them, and their next poll turns them into a SemaphorePermit.
 */
#include "src/runtime/semaphore.hpp"

#include "src/runtime/waiter_list.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <mutex>

namespace qel::runtime {

struct SemaphorePermit::State {
  wire::Mutex mu;
  size_t available QEL_GUARDED_BY(mu) = 0;
  bool closed QEL_GUARDED_BY(mu) = false;
  WaiterList waiters QEL_GUARDED_BY(mu);

  struct Node : WaiterNode {
    size_t need = 0;
  };

  // Under `mu`: hands permits to the waiters at the head, in order, while there are enough. They
  // are set aside for the waiter (`handed`) until its poll takes them or its cancel gives them back.
  void grant_locked() QEL_REQUIRES(mu) {
    while (!waiters.empty()) {
      auto* n = static_cast<Node*>(waiters.front());
      // A head that needs more than is free stops everyone behind it: with 3 available and needs
      // of 5 then 1, nothing is granted until 2 more arrive.
      if (n->need > available) break;
      available -= n->need;
      waiters.pop_front();
      n->handed = true;
      n->waker->wake();
    }
  }

  void release(size_t n) {
    if (n == 0) return;
    wire::MutexLock lock(mu);
    available += n;
    grant_locked();
  }
};

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits this object held go back before it takes over the other's, so assigning over a
    // holder does not lose them.
    if (st_) st_->release(count_);
    st_ = std::move(other.st_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (st_) st_->release(count_);
}

void SemaphorePermit::release(size_t n) noexcept {
  // Clamped: holding 3 and releasing 5 returns 3 and leaves the count at 0.
  if (n > count_) n = count_;
  count_ -= n;
  if (st_) st_->release(n);
}

namespace {

using State = SemaphorePermit::State;

class AcquireOp final : public WaitOp<Semaphore::AcquireResult> {
 public:
  AcquireOp(std::shared_ptr<State> st, size_t need) : st_(std::move(st)) { node_.need = need; }
  ~AcquireOp() override { cancel(); }

  std::optional<Semaphore::AcquireResult> poll(Waker& waker) override {
    wire::MutexLock lock(st_->mu);
    // Set by grant_locked, which already unlinked the node and took the permits out of
    // `available`.
    if (node_.handed) {
      node_.handed = false;
      return Semaphore::AcquireResult(SemaphorePermit(st_, node_.need));
    }
    // Checked after `handed`, so permits set aside before `close` are still delivered.
    if (st_->closed) {
      remove_locked();
      return Semaphore::AcquireResult(Err{AcquireError{AcquireError::Kind::Closed}});
    }
    if (!node_.linked) {
      // Only the first poll can take permits at once, and only with nobody ahead, so arrivals keep
      // their order; later polls just store the newest waker.
      if (st_->waiters.empty() && st_->available >= node_.need) {
        st_->available -= node_.need;
        return Semaphore::AcquireResult(SemaphorePermit(st_, node_.need));
      }
      st_->waiters.push_back(node_);
    }
    node_.waker = &waker;
    return std::nullopt;
  }

  void cancel() noexcept override {
    wire::MutexLock lock(st_->mu);
    remove_locked();
    // Permits granted but not yet taken by a poll go back to the pool and on to the next waiters.
    if (node_.handed) {
      node_.handed = false;
      st_->available += node_.need;
      st_->grant_locked();
    }
  }

 private:
  // Leaving the head of the line may let the waiters behind through.
  void remove_locked() QEL_REQUIRES(st_->mu) {
    if (!node_.linked) return;
    const bool was_head = st_->waiters.front() == &node_;
    st_->waiters.remove(node_);
    if (was_head) st_->grant_locked();
  }

  std::shared_ptr<State> st_;
  State::Node node_;
};

}  // namespace

Semaphore::Semaphore(size_t permits) : st_(std::make_shared<State>()) { st_->available = permits; }

Status<AcquireError> Semaphore::try_take(size_t n) {
  wire::MutexLock lock(st_->mu);
  if (st_->closed) return Err{AcquireError{AcquireError::Kind::Closed}};
  // Any waiter makes this fail even when enough permits are free, so a try call never overtakes
  // the line.
  if (!st_->waiters.empty() || st_->available < n) return Err{AcquireError{AcquireError::Kind::NoPermits}};
  st_->available -= n;
  return Unit{};
}

Semaphore::AcquireResult Semaphore::try_acquire(size_t n) {
  auto taken = try_take(n);
  if (!taken) return Err{taken.error()};
  return SemaphorePermit(st_, n);
}

std::shared_ptr<WaitOp<Semaphore::AcquireResult>> Semaphore::acquire_op(size_t n) {
  return std::make_shared<AcquireOp>(st_, n);
}

Wait<Semaphore::AcquireResult> Semaphore::acquire(size_t n) { return Wait<AcquireResult>(acquire_op(n)); }

void Semaphore::add_permits(size_t n) { st_->release(n); }

void Semaphore::close() {
  wire::MutexLock lock(st_->mu);
  st_->closed = true;
  // Waiters see `closed` on their next poll and are unlinked there.
  st_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  wire::MutexLock lock(st_->mu);
  return st_->closed;
}

size_t Semaphore::available() const {
  wire::MutexLock lock(st_->mu);
  return st_->available;
}

size_t Semaphore::waiters() const {
  wire::MutexLock lock(st_->mu);
  return st_->waiters.size();
}

}  // namespace qel::runtime
