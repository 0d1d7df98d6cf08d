#pragma once
// A watch channel: one value that a sender replaces and any number of receivers read.
//
//   auto [tx, rx] = watch::channel<Config>(initial);
//   tx.send(next);                       // replaces the value, bumps the version, wakes receivers
//   co_await rx.changed();               // a version this receiver has not seen yet
//   Config c = rx.borrow_and_update();   // the latest value, now marked seen
//
// Versions start at 0 for the initial value and grow by one per send. Receivers see only the
// latest value: intermediate values between two reads are skipped. Each receiver remembers the
// version it last saw; a new receiver (from `channel` or `subscribe`) has seen the current one, a
// copied receiver has seen what its original had. `changed` yields Closed once the sender is gone
// and this receiver has seen the last version.
//
// Thread-safe: one mutex guards the value and the waiters. A receiver is awaited by one task at a
// time, and its `changed` waits must not outlive it.

#include "src/runtime/wait.hpp"
#include "src/runtime/waiter_list.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qel::runtime::watch {

struct Closed {
  std::string text() const { return "watch sender gone"; }
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable wire::Mutex mu;
  T value QEL_GUARDED_BY(mu);
  uint64_t version QEL_GUARDED_BY(mu) = 0;
  bool sender_alive QEL_GUARDED_BY(mu) = true;
  size_t receivers QEL_GUARDED_BY(mu) = 0;
  WaiterList waiters QEL_GUARDED_BY(mu);
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver& other) : st_(other.st_), seen_(other.seen_) { attach(); }
  Receiver(Receiver&& other) noexcept : st_(std::move(other.st_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(st_, other.st_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    wire::MutexLock lock(st_->mu);
    --st_->receivers;
  }

  // The latest value (a copy); does not mark it seen.
  T borrow() const {
    wire::MutexLock lock(st_->mu);
    return st_->value;
  }
  T borrow_and_update() {
    wire::MutexLock lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    wire::MutexLock lock(st_->mu);
    return st_->version != seen_;
  }
  // Marks the current version seen, without reading the value.
  void mark_seen() {
    wire::MutexLock lock(st_->mu);
    seen_ = st_->version;
  }
  uint64_t seen_version() const noexcept { return seen_; }
  bool is_closed() const {
    wire::MutexLock lock(st_->mu);
    return !st_->sender_alive;
  }

  // Completes once a version this receiver has not seen exists, marking it seen.
  Wait<Result<Unit, Closed>> changed() { return list_wait<Result<Unit, Closed>>(st_, Changed{this}); }

 private:
  friend class Sender<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);

  explicit Receiver(std::shared_ptr<detail::Shared<T>> st) : st_(std::move(st)) {
    wire::MutexLock lock(st_->mu);
    seen_ = st_->version;
    ++st_->receivers;
  }
  void attach() {
    wire::MutexLock lock(st_->mu);
    ++st_->receivers;
  }

  struct Changed {
    using Value = Result<Unit, Closed>;
    Receiver* rx;
    std::optional<Value> take(detail::Shared<T>& st, WaiterNode&) QEL_REQUIRES(st.mu) {
      if (st.version != rx->seen_) {
        rx->seen_ = st.version;
        return Value(Unit{});
      }
      if (!st.sender_alive) return Value(Err{Closed{}});
      return std::nullopt;
    }
  };

  std::shared_ptr<detail::Shared<T>> st_;
  uint64_t seen_ = 0;  // read and written under st_->mu by waits, by the owner otherwise
};

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { close(); }

  // Replaces the value (even with no receiver) and wakes every waiting receiver.
  void send(T value) {
    wire::MutexLock lock(st_->mu);
    st_->value = std::move(value);
    ++st_->version;
    st_->waiters.wake_all();
  }

  // Changes the value in place under the lock; `modify` returns whether it changed anything, and
  // only then is the version bumped and receivers woken.
  template <typename F>
  bool send_if_modified(F&& modify) {
    wire::MutexLock lock(st_->mu);
    if (!modify(st_->value)) return false;
    ++st_->version;
    st_->waiters.wake_all();
    return true;
  }

  T borrow() const {
    wire::MutexLock lock(st_->mu);
    return st_->value;
  }
  uint64_t version() const {
    wire::MutexLock lock(st_->mu);
    return st_->version;
  }
  size_t receiver_count() const {
    wire::MutexLock lock(st_->mu);
    return st_->receivers;
  }

  // A new receiver that has seen the current version: it waits only for later changes.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> st) : st_(std::move(st)) {}

  void close() {
    if (!st_) return;
    wire::MutexLock lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::Shared<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(st);
  return {Sender<T>(std::move(st)), std::move(rx)};
}

}  // namespace qel::runtime::watch
