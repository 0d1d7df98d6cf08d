#pragma once
// Lets a target's runtime of one worker work off what an input gave it before the input ends.
//
// A task's coroutine frame and state are made on the thread that spawns it and freed on the worker
// as the task ends, after its outcome was handed over: a `block_on` or a join may return while the
// worker is still freeing them. An input that returned by then ends with more allocations than it
// started with, which libFuzzer takes for a possible leak: it runs the input again under a full
// leak check, which costs more than most inputs. Likewise `Runtime::idle` turns true as the last
// task hands over its outcome, before its frame is gone.
//
// Asio keeps a few freed blocks per thread for reuse (two per kind: handlers, coroutine frames,
// ...), so a frame made on the fuzzing thread and freed on the worker may stay in the worker's
// cache instead of being freed, and the worker's next allocation takes it without a malloc: how
// many blocks the cache holds as an input ends varies, and so do the input's mallocs and frees.
//
// Asio also gives each new strand a mutex from a pool of its own, made as first chosen: until every
// one of them exists, an input that spawns a task may keep one. `settle_input_end` makes the
// pool whole the first time it runs on a runtime.
//
// `pass_worker_queue` returns once the worker ran everything queued on its `io_context` when it was
// called, and what the handler it was running queued as it finished. `settle` passes the queue until
// the runtime is idle; `settle_input_end` then passes it once more for the frames of the tasks that
// just ended and has the worker empty its block cache, so that every input starts and ends with it
// empty. They wait on a condition, not a sleep. With more than one worker none is a barrier: one
// worker only.
//
//   const auto ok = rt.block_on(finished(task));
//   ...
//   fuzzing::settle_input_end(rt);  // last thing before the input returns

#include "src/runtime/runtime.hpp"

#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qel::fuzzing {

// Frees the calling thread's cached blocks of one kind: a request larger than any block the cache
// keeps frees one of them, and is not kept itself.
template <typename Kind>
void drop_cached_blocks(asio::detail::thread_info_base* thread) {
  constexpr std::size_t kUncached = 2048;
  for (int i = 0; i < Kind::cache_size; ++i) {
    void* block = asio::detail::thread_info_base::allocate(Kind(), thread, kUncached);
    asio::detail::thread_info_base::deallocate(Kind(), thread, block, kUncached);
  }
}

inline void drop_cached_blocks() {
  using Info = asio::detail::thread_info_base;
  Info* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  drop_cached_blocks<Info::default_tag>(thread);
  drop_cached_blocks<Info::awaitable_frame_tag>(thread);
  drop_cached_blocks<Info::executor_function_tag>(thread);
  drop_cached_blocks<Info::cancellation_signal_tag>(thread);
  drop_cached_blocks<Info::parallel_group_tag>(thread);
}

// `then` runs on the worker, after the queue was passed.
template <typename F>
void pass_worker_queue(asio::io_context& io, F then) {
  std::mutex mu;
  std::condition_variable cv;
  bool passed = false;
  // Posted from the worker itself, the second step comes after whatever the handler that was
  // running when the first was posted queued on its way out.
  asio::post(io, [&] {
    asio::post(io, [&] {
      then();
      std::lock_guard lock(mu);
      passed = true;
      cv.notify_one();
    });
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return passed; });
}

inline void pass_worker_queue(asio::io_context& io) {
  pass_worker_queue(io, [] {});
}

// Strands enough that every mutex of Asio's strand pool is made (the pool has 193; each strand picks
// one by a hash of its address, so 4,000 leave one unmade with a chance of about 1 in 5 million).
inline void fill_strand_mutex_pool(asio::io_context& io) {
  for (int i = 0; i < 4000; ++i) (void)asio::make_strand(io);
}

// Passes the queue until the runtime is idle: returns at once when it already is. `rounds` bounds
// the wait for a task that is busy outside the runtime's waits (a socket operation, a blocking
// job): after the first hundred rounds each one also sleeps a little.
inline void settle(runtime::Runtime& rt, int rounds = 5000) {
  for (int i = 0; i < rounds && !rt.idle(); ++i) {
    pass_worker_queue(rt.io_context());
    if (i >= 100) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// As an input ends: settles, then passes the queue once more for the frames of the tasks that just
// ended and empties the worker's block cache.
inline void settle_input_end(runtime::Runtime& rt) {
  static const asio::io_context* filled = nullptr;
  if (filled != &rt.io_context()) {
    fill_strand_mutex_pool(rt.io_context());
    filled = &rt.io_context();
  }
  settle(rt);
  pass_worker_queue(rt.io_context(), [] { drop_cached_blocks(); });
}

}  // namespace qel::fuzzing
