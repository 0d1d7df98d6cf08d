#include "src/runtime/wait.hpp"

#include "src/runtime/task_executor.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qel::runtime::detail {
namespace {

// The waker of one suspended task: `park` suspends until `wake` (which may come first: a wake
// between a poll and the park is kept) or until the task is cancelled.
//
// `runnable` (null outside a runtime task) counts the runtime's tasks that are not parked: a park
// takes the task off it and a wake or a cancellation puts it back, each under the parker's lock,
// so the count never reads zero while a resumption is on its way.
class Parker final : public Waker {
 public:
  explicit Parker(std::atomic<size_t>* runnable) : runnable_(runnable) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void wake() noexcept override {
    std::unique_ptr<Pending> pending;
    {
      wire::MutexLock lock(mu_);
      if (pending_) {
        pending = std::move(pending_);
        count_resumed_locked();
      } else {
        woken_ = true;
      }
    }
    if (pending) pending->complete({});
  }

  asio::awaitable<void> park() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    // Posts the handler to its executor; never runs it inline.
    virtual void complete(std::error_code ec) = 0;
  };

  template <typename Handler>
  struct PendingImpl final : Pending {
    explicit PendingImpl(Handler&& h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      auto resume = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
      if (tl_wakes_continue_here) {
        if (TaskControl* task = task_control_of(ex)) {
          asio::prefer(asio::require(task->strand, asio::execution::blocking.never),
                       asio::execution::relationship.continuation)
              .execute(std::move(resume));
          return;
        }
      }
      asio::post(ex, std::move(resume));
    }
    Handler handler;
  };

  struct CancelHandler {
    Parker* parker;
    void operator()(asio::cancellation_type_t) const {
      std::unique_ptr<Pending> pending;
      {
        wire::MutexLock lock(parker->mu_);
        pending = std::move(parker->pending_);
        if (pending) parker->count_resumed_locked();
      }
      if (pending) pending->complete(asio::error::operation_aborted);
    }
  };

  // Runs on the task's executor, after the coroutine suspended. Cancellation is emitted on the same
  // executor, so installing the slot handler cannot race with it; the handler is cleared by the
  // coroutine when it resumes.
  template <typename Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    wire::MutexLock lock(mu_);
    if (woken_) {
      woken_ = false;
      lock.unlock();
      PendingImpl<Handler>(std::move(handler)).complete({});
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{this});
    pending_ = std::make_unique<PendingImpl<Handler>>(std::move(handler));
    if (runnable_ != nullptr) runnable_->fetch_sub(1);
  }

  void count_resumed_locked() {
    if (runnable_ != nullptr) runnable_->fetch_add(1);
  }

  std::atomic<size_t>* const runnable_;
  wire::Mutex mu_;
  bool woken_ QEL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Pending> pending_ QEL_GUARDED_BY(mu_);
};

// Waits a task may find ready in a row before it yields its worker.
constexpr uint32_t kReadyBudget = 128;

uint64_t next_random() {
  thread_local uint64_t state = [] {
    const auto seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      std::hash<std::thread::id>{}(std::this_thread::get_id());
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ull;
}

}  // namespace

asio::awaitable<size_t> select_ready(Branch* const* branches, size_t count, bool biased) {
  if (count == 0) bug("select over no waits");
  // The executor keeps the control block alive for as long as the task runs.
  TaskControl* task = task_control_of(co_await asio::this_coro::executor);
  Parker parker(task != nullptr ? task->runnable : nullptr);
  // Declared after the parker so that it withdraws every branch before the parker goes away,
  // whether the select returns, throws or is destroyed while suspended.
  struct Withdraw {
    Branch* const* branches;
    size_t count;
    size_t winner = SIZE_MAX;
    ~Withdraw() {
      for (size_t i = 0; i < count; ++i) {
        if (i != winner) branches[i]->cancel();
      }
    }
  } withdraw{branches, count};

  for (;;) {
    // An abort that has not reached the task yet (it is queued behind the task itself, which does
    // not suspend while its waits are ready) takes effect here, before anything is taken.
    if (task != nullptr && task->abort_requested.load(std::memory_order_acquire)) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    // A task whose waits keep being ready would hold its worker for good: now and then it goes to
    // the back of the queue, before it takes anything.
    if (task != nullptr && task->ready_streak >= kReadyBudget) {
      task->ready_streak = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    const size_t start = (biased || count == 1) ? 0 : static_cast<size_t>(next_random() % count);
    for (size_t k = 0; k < count; ++k) {
      const size_t i = (start + k) % count;
      if (branches[i]->poll(parker)) {
        withdraw.winner = i;
        if (task != nullptr) ++task->ready_streak;
        co_return i;
      }
    }
    if (task != nullptr) task->ready_streak = 0;
    co_await parker.park();
    // A wake and an abort can cross: once the task is cancelled, take nothing more.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace qel::runtime::detail

namespace qel::runtime {

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace qel::runtime
