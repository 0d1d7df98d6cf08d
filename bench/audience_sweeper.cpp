// The audience sweeper working through 10,000 deferred member removals, beside the raw primitive:
// - the pass: from the removals' deadline until the sweeper has processed all of them (each a
//   member removal under the audience operation lock and an empty local change), against 10,000
//   bare `RegistrationTable::remove_member` calls on a registration of the same size;
// - fairness: on a runtime of one worker, a competing task that only yields records the longest
//   time it waited for the worker during the pass (the sweeper yields before every 32nd removal).
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"
#include "tests/support/sensing_receiver.hpp"
#include "wire/src/mutex.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace qel;
using namespace qel::mesh;
using wire::Duration;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kRemovals = 10'000;

// What the competing task saw while the pass ran: the longest and total wait between two of its
// turns, and how many turns it had.
struct Turns {
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> total_ns{0};
  std::atomic<uint64_t> turns{0};
};

asio::awaitable<void> competitor(std::shared_ptr<Turns> turns) {
  Steady::time_point last = Steady::now();
  while (!turns->stop.load(std::memory_order_relaxed)) {
    co_await runtime::yield_now();
    const Steady::time_point now = Steady::now();
    const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    last = now;
    if (!turns->measuring.load(std::memory_order_relaxed)) continue;
    turns->total_ns.fetch_add(waited, std::memory_order_relaxed);
    turns->turns.fetch_add(1, std::memory_order_relaxed);
    if (waited > turns->longest_ns.load(std::memory_order_relaxed)) {
      turns->longest_ns.store(waited, std::memory_order_relaxed);
    }
  }
}

sensing::RegistrationKey key_of(uint64_t node) {
  return sensing::RegistrationKey::at_node(node, sensing::Key32{0x77}, sensing::Key32{1});
}

// A registration of kRemovals + 1 members, all at one interval: removing any but the last keeps it.
void fill(sensing::RegistrationTable& table, const sensing::RegistrationKey& key) {
  const auto interest = std::make_shared<const sensing::SensingInterest>(sensing::SensingInterest{.name = "temp"});
  for (uint64_t m = 0; m <= kRemovals; ++m) table.add_member(key, interest, m, Duration::from_secs(1), 1, false);
}

void BM_SweeperPass(benchmark::State& state) {
  int64_t longest = 0;
  double mean_wait = 0;
  uint64_t turns_seen = 0;
  for (auto _ : state) {
    test::SensingReceiver node;
    {
      wire::MutexLock lock(node.tables->sensing.org_audiences->mu);
      node.tables->sensing.org_audiences->pending_limit = 2 * kRemovals;  // no compaction in the way
    }
    auto rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.workers = 1, .clock = &node.clock});
    const sensing::RegistrationKey key = key_of(node.producer.id());
    fill(*node.tables->sensing.registrations, key);
    for (uint64_t m = 0; m < kRemovals; ++m) {
      if (enqueue_member_removal(node.ctx, sensing::PendingRemoval{key, m, 1, 0}, true) != kRemovalQueued) {
        state.SkipWithError("a removal was not queued");
        return;
      }
    }
    auto turns = std::make_shared<Turns>();
    rt->spawn_detached(competitor(turns));
    const auto& stats = node.tables->sensing.org_audiences->stats;

    const Steady::time_point start = Steady::now();
    turns->measuring.store(true);
    node.clock.advance(std::chrono::seconds(15));
    while (stats.batch_items.load(std::memory_order_relaxed) < kRemovals) std::this_thread::yield();
    const Steady::time_point end = Steady::now();
    turns->measuring.store(false);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());

    turns->stop.store(true);
    longest = std::max(longest, turns->longest_ns.load());
    const uint64_t n = turns->turns.load();
    mean_wait = n ? static_cast<double>(turns->total_ns.load()) / static_cast<double>(n) : 0;
    turns_seen = n;
    rt->shutdown();
  }
  state.counters["competitor_longest_wait_us"] = static_cast<double>(longest) / 1000.0;
  state.counters["competitor_mean_wait_us"] = mean_wait / 1000.0;
  state.counters["competitor_turns"] = static_cast<double>(turns_seen);
  state.counters["per_removal"] = benchmark::Counter(static_cast<double>(kRemovals),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweeperPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawRemoveMember(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<sensing::RegistrationTable>();
    const sensing::RegistrationKey key = key_of(1);
    fill(*table, key);
    state.ResumeTiming();
    for (uint64_t m = 0; m < kRemovals; ++m) benchmark::DoNotOptimize(table->remove_member(key, m));
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.counters["per_removal"] = benchmark::Counter(static_cast<double>(kRemovals),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawRemoveMember)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
