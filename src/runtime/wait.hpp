#pragma once
// Waits: the one way a task suspends on a runtime primitive, and the select over several of them.
//
// Every primitive (notifier, channels, semaphore, timers, join handles, ...) hands out a `Wait<T>`.
// A wait is an `asio::awaitable<T>`, so a task simply writes
//
//   auto item = co_await rx.recv();
//
// and it can also be one branch of `select`:
//
//   auto r = co_await select(rx.recv(), shutdown.notified());
//   if (r.index() == 1) co_return;
//
// Underneath, a wait is an operation that is polled: `poll` either takes the result (an item, a
// permit, a notification) or registers a waker and returns nothing. A result is only ever taken by
// the poll that returns it, so a wait that is cancelled (its task aborted, its timeout elapsed, or
// another branch of its select won) never loses anything: an item stays queued, a permit or a
// notification that had been set aside for it goes to the next waiter.
//
// Cancellation: once a task is aborted, its next wait throws the operation_aborted error from the
// `co_await` without taking anything, even when the wait is ready; a task suspended in a wait
// resumes with it at once (the runtime turns that into the task's Aborted result).
//
// Fairness: a runtime task that finds 128 waits in a row ready (it never had to suspend) goes to
// the back of its worker's queue before its next wait, so that it cannot hold a worker for good.
//
// Threads: a wait belongs to the one task that awaits it; the primitives behind waits are safe to
// use from any thread (each guards its state with a mutex of its own, and calls wakers under it).
// A task may await a wait from any executor; abort works on the runtime's tasks, which each run on
// a strand.
//
// Asio enters here only through <asio/awaitable.hpp>; the primitives' own headers need nothing else.

#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel::runtime {

// Something to call when a registered wait may have become ready. Thread-safe; never blocks.
class Waker {
 public:
  virtual void wake() noexcept = 0;

 protected:
  ~Waker() = default;
};

// The value a wait yields: `Unit` stands in for void.
template <typename T>
using WaitValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

// A pollable operation. Implementations guard their state with the primitive's mutex.
template <typename V>
class WaitOp {
 public:
  virtual ~WaitOp() = default;

  // Returns the result if it is ready, taking it. Otherwise registers `waker` (keeping an earlier
  // registration's place in line) so that it is called once the result may be ready, and returns
  // nothing. A poll that returns a result leaves nothing registered.
  virtual std::optional<V> poll(Waker& waker) = 0;

  // Withdraws the registration. Whatever had been set aside for this wait and not yet returned
  // goes back (to the primitive or to the next waiter). After it returns the waker is never called
  // again. Idempotent; a later poll starts over.
  virtual void cancel() noexcept = 0;
};

namespace detail {

struct Branch {
  virtual bool poll(Waker& waker) = 0;
  virtual void cancel() noexcept = 0;

 protected:
  ~Branch() = default;
};

template <typename V>
struct TypedBranch final : Branch {
  explicit TypedBranch(std::shared_ptr<WaitOp<V>> o) : op(std::move(o)) {}
  // Built in place: a wait's value need not be assignable (a permit, a handle).
  bool poll(Waker& waker) override {
    if (auto r = op->poll(waker)) out.emplace(std::move(*r));
    return out.has_value();
  }
  void cancel() noexcept override { op->cancel(); }

  std::shared_ptr<WaitOp<V>> op;
  std::optional<V> out;
};

// Polls the branches until one is ready and returns its index; withdraws every other branch.
// `biased` polls in the given order each round; otherwise each round starts at a random branch,
// so that a branch that is always ready cannot starve the others. Throws operation_aborted when
// the task is cancelled, or, for a runtime task, as soon as an abort was asked for.
asio::awaitable<size_t> select_ready(Branch* const* branches, size_t count, bool biased);

template <typename T>
asio::awaitable<T> drive(std::shared_ptr<WaitOp<WaitValue<T>>> op) {
  TypedBranch<WaitValue<T>> branch(std::move(op));
  Branch* list[1] = {&branch};
  co_await select_ready(list, 1, true);
  if constexpr (!std::is_void_v<T>) co_return std::move(*branch.out);
}

// Polls once with a waker that does nothing, withdrawing the registration when not ready.
template <typename V>
std::optional<V> poll_now(WaitOp<V>& op);

}  // namespace detail

template <typename T>
class [[nodiscard]] Wait : public asio::awaitable<T> {
 public:
  using value_type = WaitValue<T>;
  using Op = WaitOp<value_type>;

  explicit Wait(std::shared_ptr<Op> op) : asio::awaitable<T>(detail::drive<T>(op)), op_(std::move(op)) {}

  const std::shared_ptr<Op>& op() const noexcept { return op_; }

  // Takes the result if it is ready now, without suspending; otherwise leaves the wait as it was
  // (it can still be awaited).
  std::optional<value_type> poll_now() { return detail::poll_now(*op_); }

 private:
  std::shared_ptr<Op> op_;
};

// Waits for the first of several waits and returns its result as the variant alternative at the
// branch's index. The other branches are withdrawn and lose nothing. Fair: each round polls from a
// random branch.
template <typename... Ts>
asio::awaitable<std::variant<WaitValue<Ts>...>> select(Wait<Ts>... waits);

// The same, polling in argument order: an earlier ready branch always wins.
template <typename... Ts>
asio::awaitable<std::variant<WaitValue<Ts>...>> select_biased(Wait<Ts>... waits);

// Any number of waits of one type; returns the index of the winner and its result.
template <typename T>
asio::awaitable<std::pair<size_t, WaitValue<T>>> select_any(std::vector<Wait<T>> waits);

// Goes to the back of the worker's queue once, so that the tasks queued behind this one run: for a
// loop that finds work ready without waiting (a socket read until it would block, say).
asio::awaitable<void> yield_now();

// ---------------------------------------------------------------------------------------------

namespace detail {

struct NoopWaker final : Waker {
  void wake() noexcept override {}
};

template <typename V>
std::optional<V> poll_now(WaitOp<V>& op) {
  NoopWaker waker;
  auto out = op.poll(waker);
  if (!out) op.cancel();
  return out;
}

template <typename... Ts>
asio::awaitable<std::variant<WaitValue<Ts>...>> select_impl(bool biased, Wait<Ts>... waits) {
  using Result = std::variant<WaitValue<Ts>...>;
  std::tuple<TypedBranch<WaitValue<Ts>>...> branches(TypedBranch<WaitValue<Ts>>(waits.op())...);
  auto list = std::apply([](auto&... b) { return std::array<Branch*, sizeof...(Ts)>{&b...}; }, branches);
  const size_t winner = co_await select_ready(list.data(), list.size(), biased);
  std::optional<Result> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (out.emplace(std::in_place_index<I>, std::move(*std::get<I>(branches).out)), 0) : 0), ...);
  }(std::index_sequence_for<Ts...>{});
  co_return std::move(*out);
}

}  // namespace detail

template <typename... Ts>
asio::awaitable<std::variant<WaitValue<Ts>...>> select(Wait<Ts>... waits) {
  return detail::select_impl<Ts...>(false, std::move(waits)...);
}

template <typename... Ts>
asio::awaitable<std::variant<WaitValue<Ts>...>> select_biased(Wait<Ts>... waits) {
  return detail::select_impl<Ts...>(true, std::move(waits)...);
}

template <typename T>
asio::awaitable<std::pair<size_t, WaitValue<T>>> select_any(std::vector<Wait<T>> waits) {
  std::vector<detail::TypedBranch<WaitValue<T>>> branches;
  branches.reserve(waits.size());
  for (auto& w : waits) branches.emplace_back(w.op());
  std::vector<detail::Branch*> list;
  list.reserve(branches.size());
  for (auto& b : branches) list.push_back(&b);
  const size_t winner = co_await detail::select_ready(list.data(), list.size(), false);
  co_return std::pair<size_t, WaitValue<T>>(winner, std::move(*branches[winner].out));
}

}  // namespace qel::runtime
