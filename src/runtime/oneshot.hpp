#pragma once
// A one-shot channel: one value, sent at most once, received at most once. Request/response
// waits use it with `timeout`.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//   std::move(tx).send(reply);          // fails (handing the value back) when the receiver is gone
//   auto r = co_await rx.recv();        // the value, or Closed when the sender went without sending
//
// A cancelled `recv` takes nothing: the value stays for a later `recv` or `try_recv`.
// Thread-safe: one mutex guards the slot.

#include "src/runtime/receiver_end.hpp"
#include "src/runtime/wait.hpp"
#include "src/runtime/waiter_list.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qel::runtime::oneshot {

template <typename T>
struct SendError {
  T value;  // handed back: the receiver is gone
  std::string text() const { return "oneshot receiver gone"; }
};

struct RecvError {
  enum class Kind { Empty, Closed };  // Empty only from try_recv
  Kind kind = Kind::Closed;
  std::string text() const { return kind == Kind::Empty ? "oneshot empty" : "oneshot sender gone"; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {
template <typename T>
struct Slot {
  wire::Mutex mu;
  std::optional<T> value QEL_GUARDED_BY(mu);
  bool sender_gone QEL_GUARDED_BY(mu) = false;
  bool receiver_gone QEL_GUARDED_BY(mu) = false;
  WaiterList waiters QEL_GUARDED_BY(mu);

  // The receiver went: a later send fails, and a value sent before is dropped (once the lock is
  // released).
  void drop_receiver() {
    std::optional<T> dropped;
    wire::MutexLock lock(mu);
    receiver_gone = true;
    dropped.swap(value);
  }
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  Sender(const Sender&) = delete;
  ~Sender() {
    if (!st_) return;
    wire::MutexLock lock(st_->mu);
    st_->sender_gone = true;
    st_->waiters.wake_all();
  }

  Result<Unit, SendError<T>> send(T value) && {
    auto st = std::move(st_);
    wire::MutexLock lock(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return Err{SendError<T>{std::move(value)}};
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
    return Unit{};
  }

  // The receiver is gone: a send would fail.
  bool is_closed() const {
    wire::MutexLock lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Slot<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::Slot<T>> st_;
};

template <typename T>
class Receiver : public runtime::detail::ReceiverEnd<detail::Slot<T>> {
 public:
  Wait<Result<T, RecvError>> recv() { return list_wait<Result<T, RecvError>>(chan_, Recv{}); }

  // The value, Empty while the sender may still send, or Closed.
  Result<T, RecvError> try_recv() {
    wire::MutexLock lock(chan_->mu);
    if (auto r = take(*chan_)) return std::move(*r);
    return Err{RecvError{RecvError::Kind::Empty}};
  }

 private:
  using runtime::detail::ReceiverEnd<detail::Slot<T>>::chan_;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Slot<T>> st) : runtime::detail::ReceiverEnd<detail::Slot<T>>(std::move(st)) {}

  // Under the slot's mutex: the value, Closed, or nothing yet.
  static std::optional<Result<T, RecvError>> take(detail::Slot<T>& st) QEL_REQUIRES(st.mu) {
    if (st.value) {
      std::optional<Result<T, RecvError>> out(Result<T, RecvError>(std::move(*st.value)));
      st.value.reset();
      return out;
    }
    if (st.sender_gone) return Result<T, RecvError>(Err{RecvError{RecvError::Kind::Closed}});
    return std::nullopt;
  }

  struct Recv {
    using Value = Result<T, RecvError>;
    std::optional<Value> take(detail::Slot<T>& st, WaiterNode&) QEL_REQUIRES(st.mu) { return Receiver::take(st); }
  };
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qel::runtime::oneshot
