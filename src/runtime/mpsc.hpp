#pragma once
// A bounded multi-producer single-consumer channel.
//
//   auto [tx, rx] = mpsc::channel<Event>(64);
//   tx.try_send(e);                 // Full or Closed hand the item back
//   co_await tx.send(e);            // waits for room
//   auto permit = tx.try_reserve(); // holds one slot; std::move(*permit).send(e) cannot fail
//   auto p = co_await tx.reserve(); // waits for a slot (a select branch or under a timeout too)
//   while (auto e = co_await rx.recv()) { ... }   // nullopt: closed and drained
//
// Capacity counts queued items plus reserved slots. Waiting senders get room in arrival order.
// `recv` yields items in the order they were queued and nullopt once the channel is closed and
// empty with no reserved slot outstanding. The channel closes when the receiver calls `close` or
// is destroyed (sends then fail with Closed; what was queued can still be received), or when
// every sender (senders inside pending sends and permits count) is gone.
//
// Cancellation: a `recv` that is cancelled takes no item; a `send` that is cancelled has queued
// nothing and frees any slot set aside for it, so the channel never ends up refusing sends while
// empty. Thread-safe: one mutex guards the queue, the channel's slots are a `Semaphore`.

#include "src/runtime/receiver_end.hpp"
#include "src/runtime/semaphore.hpp"
#include "src/runtime/wait.hpp"
#include "src/runtime/waiter_list.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qel::runtime::mpsc {

template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;  // the item that was not sent

  std::string text() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

template <typename T>
struct SendError {
  T value;  // the item that was not sent
  std::string text() const { return "channel closed"; }
};

struct ReserveError {
  enum class Kind { Full, Closed };
  Kind kind = Kind::Closed;
  std::string text() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
  friend bool operator==(const ReserveError&, const ReserveError&) = default;
};

struct TryRecvError {
  enum class Kind { Empty, Disconnected };
  Kind kind = Kind::Empty;
  std::string text() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class Permit;

namespace detail {

template <typename T>
struct Chan {
  explicit Chan(size_t cap) : capacity(cap), slots(cap) {}

  const size_t capacity;
  Semaphore slots;  // free slots

  wire::Mutex mu;
  std::deque<T> items QEL_GUARDED_BY(mu);
  size_t senders QEL_GUARDED_BY(mu) = 0;  // Sender handles, including those inside pending sends and permits
  size_t reserved QEL_GUARDED_BY(mu) = 0;  // Permits not yet used
  bool closed QEL_GUARDED_BY(mu) = false;  // the receiver closed or went away
  WaiterList waiters QEL_GUARDED_BY(mu);  // the receiver's waiting recv

  // Under `mu`.
  bool finished_locked() const QEL_REQUIRES(mu) { return items.empty() && reserved == 0 && (closed || senders == 0); }

  // Queues an item whose slot is already taken.
  void push_locked(T&& value) QEL_REQUIRES(mu) {
    items.push_back(std::move(value));
    waiters.wake_all();
  }

  // Refuses further sends; waiting senders fail with Closed.
  void close() {
    {
      wire::MutexLock lock(mu);
      closed = true;
    }
    slots.close();
  }

  // The receiver went: closes, and drops what was queued (once the lock is released).
  void drop_receiver() {
    close();
    std::deque<T> dropped;
    wire::MutexLock lock(mu);
    dropped.swap(items);
  }
};

}  // namespace detail

template <typename T>
class Permit {
 public:
  Permit(Permit&& other) noexcept : chan_(std::move(other.chan_)) {}
  // Gives back the slot this permit held, then holds the other's.
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      chan_ = std::move(other.chan_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Queues `value` in the reserved slot. Always succeeds, even after the receiver closed (it can
  // still drain it).
  void send(T value) && {
    wire::MutexLock lock(chan_->mu);
    --chan_->reserved;
    chan_->push_locked(std::move(value));
    release_sender_locked();
    chan_.reset();
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

  // Gives the unused slot back.
  void release() noexcept {
    if (!chan_) return;
    {
      wire::MutexLock lock(chan_->mu);
      --chan_->reserved;
      chan_->waiters.wake_all();  // the channel may just have finished
      release_sender_locked();
    }
    chan_->slots.add_permits(1);
    chan_.reset();
  }
  void release_sender_locked() QEL_REQUIRES(chan_->mu) {
    if (--chan_->senders == 0) chan_->waiters.wake_all();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : chan_(other.chan_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      chan_ = std::move(other.chan_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  Result<Unit, TrySendError<T>> try_send(T value) {
    auto slot = chan_->slots.try_take(1);
    if (!slot) {
      const auto kind = slot.error().kind == AcquireError::Kind::Closed ? TrySendError<T>::Kind::Closed
                                                                        : TrySendError<T>::Kind::Full;
      return Err{TrySendError<T>{kind, std::move(value)}};
    }
    if (!queue_taken_slot(value)) {
      chan_->slots.add_permits(1);
      return Err{TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)}};
    }
    return Unit{};
  }

  // Waits for room, then queues. Fails only when the channel closed.
  Wait<Result<Unit, SendError<T>>> send(T value) const {
    return Wait<Result<Unit, SendError<T>>>(std::make_shared<SendOp>(*this, std::move(value)));
  }

  Result<Permit<T>, ReserveError> try_reserve() {
    auto slot = chan_->slots.try_acquire(1);
    if (!slot) {
      return Err{ReserveError{slot.error().kind == AcquireError::Kind::Closed ? ReserveError::Kind::Closed
                                                                                : ReserveError::Kind::Full}};
    }
    return make_permit(std::move(*slot));
  }

  // Waits for a slot. Fails only when the channel closed.
  Wait<Result<Permit<T>, ReserveError>> reserve() const {
    return Wait<Result<Permit<T>, ReserveError>>(std::make_shared<ReserveOp>(*this));
  }

  bool is_closed() const {
    wire::MutexLock lock(chan_->mu);
    return chan_->closed;
  }
  size_t capacity() const noexcept { return chan_->capacity; }

 private:
  friend class Receiver<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);

  explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) { add_sender(); }

  void add_sender() {
    wire::MutexLock lock(chan_->mu);
    ++chan_->senders;
  }
  void drop() {
    if (!chan_) return;
    {
      wire::MutexLock lock(chan_->mu);
      if (--chan_->senders == 0) chan_->waiters.wake_all();
    }
    chan_.reset();
  }

  // Queues `value` into a slot already taken; false (value untouched) once the receiver closed.
  bool queue_taken_slot(T& value) {
    wire::MutexLock lock(chan_->mu);
    if (chan_->closed) return false;
    chan_->push_locked(std::move(value));  // the queued item holds the slot until received
    return true;
  }

  // The same with the slot held by `slot`, which goes back if the item is refused.
  bool queue(SemaphorePermit slot, T& value) {
    if (!queue_taken_slot(value)) return false;
    slot.forget();
    return true;
  }

  Result<Permit<T>, ReserveError> make_permit(SemaphorePermit slot) {
    wire::MutexLock lock(chan_->mu);
    if (chan_->closed) return Err{ReserveError{ReserveError::Kind::Closed}};
    slot.forget();
    ++chan_->reserved;
    ++chan_->senders;
    return Permit<T>(chan_);
  }

  class SendOp final : public WaitOp<Result<Unit, SendError<T>>> {
   public:
    SendOp(Sender tx, T value) : tx_(std::move(tx)), value_(std::move(value)) {}
    std::optional<Result<Unit, SendError<T>>> poll(Waker& waker) override {
      if (!slot_op_) slot_op_ = tx_.chan_->slots.acquire_op(1);
      auto slot = slot_op_->poll(waker);
      if (!slot) return std::nullopt;
      slot_op_.reset();
      std::optional<Result<Unit, SendError<T>>> out;
      if (*slot && tx_.queue(std::move(**slot), *value_)) {
        out.emplace(Unit{});
      } else {
        out.emplace(Err{SendError<T>{std::move(*value_)}});
      }
      return out;
    }
    void cancel() noexcept override {
      if (slot_op_) slot_op_->cancel();
    }

   private:
    Sender tx_;
    std::optional<T> value_;
    std::shared_ptr<WaitOp<Semaphore::AcquireResult>> slot_op_;
  };

  class ReserveOp final : public WaitOp<Result<Permit<T>, ReserveError>> {
   public:
    explicit ReserveOp(Sender tx) : tx_(std::move(tx)) {}
    std::optional<Result<Permit<T>, ReserveError>> poll(Waker& waker) override {
      if (!slot_op_) slot_op_ = tx_.chan_->slots.acquire_op(1);
      auto slot = slot_op_->poll(waker);
      if (!slot) return std::nullopt;
      slot_op_.reset();
      if (!*slot) return Result<Permit<T>, ReserveError>(Err{ReserveError{ReserveError::Kind::Closed}});
      return tx_.make_permit(std::move(**slot));
    }
    void cancel() noexcept override {
      if (slot_op_) slot_op_->cancel();
    }

   private:
    Sender tx_;
    std::shared_ptr<WaitOp<Semaphore::AcquireResult>> slot_op_;
  };

  std::shared_ptr<detail::Chan<T>> chan_;
};

template <typename T>
class Receiver : public runtime::detail::ReceiverEnd<detail::Chan<T>> {
 public:
  // The next item; nullopt once the channel is closed and drained. A waiting recv (this receiver
  // is awaited by one task at a time) must not outlive the receiver.
  Wait<std::optional<T>> recv() { return list_wait<std::optional<T>>(chan_, Recv{}); }

  Result<T, TryRecvError> try_recv() {
    std::optional<T> out;
    {
      wire::MutexLock lock(chan_->mu);
      if (chan_->items.empty()) {
        return Err{TryRecvError{chan_->finished_locked() ? TryRecvError::Kind::Disconnected : TryRecvError::Kind::Empty}};
      }
      out.emplace(std::move(chan_->items.front()));
      chan_->items.pop_front();
    }
    chan_->slots.add_permits(1);
    return std::move(*out);
  }

  // Refuses further sends (waiting senders fail with Closed). Items already queued, and items
  // sent through permits reserved before, can still be received.
  void close() { chan_->close(); }

  size_t len() const {
    wire::MutexLock lock(chan_->mu);
    return chan_->items.size();
  }
  size_t capacity() const noexcept { return chan_->capacity; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  using runtime::detail::ReceiverEnd<detail::Chan<T>>::chan_;
  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : runtime::detail::ReceiverEnd<detail::Chan<T>>(std::move(chan)) {}

  struct Recv {
    using Value = std::optional<T>;  // an item, or nothing at the end
    std::optional<Value> take(detail::Chan<T>& chan, WaiterNode&) QEL_REQUIRES(chan.mu) {
      std::optional<Value> out;
      if (!chan.items.empty()) {
        out.emplace(std::move(chan.items.front()));
        chan.items.pop_front();
      } else if (chan.finished_locked()) {
        out.emplace();
      }
      return out;
    }
    // The item's slot frees once it was taken.
    void after_take(detail::Chan<T>& chan, const Value& taken) {
      if (taken) chan.slots.add_permits(1);
    }
  };
};

// `capacity` must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  if (capacity == 0) bug("mpsc channel capacity must be at least 1");
  auto chan = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(chan), Receiver<T>(chan)};
}

}  // namespace qel::runtime::mpsc
