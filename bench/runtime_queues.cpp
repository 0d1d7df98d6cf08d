// Throughput of the runtime's queues next to a mutex-guarded std::deque doing the same work:
// - the lock-free MPMC queue, one thread and several threads sharing one queue;
// - the bounded MPSC channel's non-blocking send/receive on one thread;
// - the channel between a producer task and a consumer task on the runtime, next to two threads
//   handing items over through a mutex, a deque and condition variables.
// Items per second; compare each with its baseline in the same run.

#include "wire/src/mpmc_queue.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using qel::wire::MpmcQueue;

class MutexDeque {
 public:
  explicit MutexDeque(size_t capacity) : capacity_(capacity) {}
  bool try_push(uint64_t v) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(v);
    return true;
  }
  std::optional<uint64_t> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    uint64_t v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::deque<uint64_t> items_;
};

template <typename Q>
void push_pop_single(benchmark::State& state) {
  Q q(1024);
  uint64_t v = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) q.try_push(v++);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(q.try_pop());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_MpmcQueue_OneThread(benchmark::State& state) { push_pop_single<MpmcQueue<uint64_t>>(state); }
void BM_MutexDeque_OneThread(benchmark::State& state) { push_pop_single<MutexDeque>(state); }
BENCHMARK(BM_MpmcQueue_OneThread);
BENCHMARK(BM_MutexDeque_OneThread);

// Half the threads produce and half consume, through one shared queue; a thread that finds the
// queue full (or empty) yields and tries again.
template <typename Q>
void producers_consumers(benchmark::State& state) {
  static Q* q = nullptr;
  if (state.thread_index() == 0) q = new Q(1024);
  const bool producer = state.thread_index() % 2 == 0;
  uint64_t v = 0;
  for (auto _ : state) {
    if (producer) {
      while (!q->try_push(v)) std::this_thread::yield();
      ++v;
    } else {
      std::optional<uint64_t> out;
      while (!(out = q->try_pop())) std::this_thread::yield();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete q;
    q = nullptr;
  }
}

void BM_MpmcQueue_ProducersConsumers(benchmark::State& state) { producers_consumers<MpmcQueue<uint64_t>>(state); }
void BM_MutexDeque_ProducersConsumers(benchmark::State& state) { producers_consumers<MutexDeque>(state); }
BENCHMARK(BM_MpmcQueue_ProducersConsumers)->DenseThreadRange(2, 8, 2)->UseRealTime();
BENCHMARK(BM_MutexDeque_ProducersConsumers)->DenseThreadRange(2, 8, 2)->UseRealTime();

void BM_MpscChannel_TrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = qel::runtime::mpsc::channel<uint64_t>(1024);
  uint64_t v = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) (void)tx.try_send(v++);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MpscChannel_TrySendTryRecv);

constexpr int kHandoff = 100'000;

// A producer task sends kHandoff items through a 256-slot channel to a consumer task.
void BM_MpscChannel_TaskToTask(benchmark::State& state) {
  qel::runtime::Runtime rt(qel::runtime::RuntimeOptions{2, 1, nullptr});
  for (auto _ : state) {
    auto [tx, rx] = qel::runtime::mpsc::channel<uint64_t>(256);
    auto producer = rt.spawn([](qel::runtime::mpsc::Sender<uint64_t> tx) -> asio::awaitable<void> {
      for (uint64_t i = 0; i < kHandoff; ++i) {
        if (!tx.try_send(i)) (void)co_await tx.send(i);
      }
    }(std::move(tx)));
    producer.detach();
    auto consumed = rt.block_on([](qel::runtime::mpsc::Receiver<uint64_t>& rx) -> asio::awaitable<uint64_t> {
      uint64_t n = 0;
      for (;;) {
        auto v = rx.try_recv();
        if (v) {
          ++n;
          continue;
        }
        if (v.error().kind == qel::runtime::mpsc::TryRecvError::Kind::Disconnected) break;
        if (!co_await rx.recv()) break;
        ++n;
      }
      co_return n;
    }(rx));
    benchmark::DoNotOptimize(consumed);
  }
  state.SetItemsProcessed(state.iterations() * kHandoff);
}
BENCHMARK(BM_MpscChannel_TaskToTask)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: two threads, a bounded deque, one mutex and two condition variables.
void BM_MutexDeque_ThreadToThread(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable not_full, not_empty;
    std::deque<uint64_t> items;
    bool done = false;
    std::thread producer([&] {
      for (uint64_t i = 0; i < kHandoff; ++i) {
        std::unique_lock lock(mu);
        not_full.wait(lock, [&] { return items.size() < 256; });
        items.push_back(i);
        not_empty.notify_one();
      }
      std::lock_guard lock(mu);
      done = true;
      not_empty.notify_one();
    });
    uint64_t n = 0;
    for (;;) {
      std::unique_lock lock(mu);
      not_empty.wait(lock, [&] { return !items.empty() || done; });
      if (items.empty()) break;
      items.pop_front();
      ++n;
      not_full.notify_one();
    }
    producer.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kHandoff);
}
BENCHMARK(BM_MutexDeque_ThreadToThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
