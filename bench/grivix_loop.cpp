// The Grivix event loop under a flood of events. A tick with its drain of at most 32 events, while
// 10,000 events wait in the source channel, next to handling the same 32 events alone (the raw
// work the drain adds). And the loop running on the runtime with a 20 ms tick while producers keep
// 10,000 events queued: how late each tick comes against its period ("late_us_max", "late_us_p50").
#include "src/adapter/qel/grivix/commit_path.hpp"
#include "src/adapter/qel/grivix/runtime.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel;
using namespace qel::grivix;
using std::chrono::milliseconds;

constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kFlood = 10'000;

// Node ids cycle over 0 to 99 and round-trip times over 0 to 299 ms, so i = 1234 gives node 34 at
// 34 ms and the flood keeps touching the same bounded set of nodes.
GrivixEvent rtt_event(uint64_t i) { return GrivixEvent{GrivixEvent::NodeRtt{i % 100, wire::Duration::from_millis(i % 300)}}; }

// The same config goes to both the loop and the executor, so both see the 10,000-event source
// capacity and the chosen tick interval.
GrivixRuntimeOptions flood_options(wire::Duration tick) {
  GrivixConfig config = GrivixConfig::defaults(kLocal);
  config.source_capacity = kFlood;
  config.tick_interval = tick;
  GrivixRuntimeOptions options;
  options.loop_config = config;
  options.executor_config = config;
  return options;
}

void BM_TickAndDrainUnderFlood(benchmark::State& st) {
  ManualClock clock;
  auto parts = build_grivix_runtime(flood_options(wire::Duration::from_millis(250)), clock);
  uint64_t i = 0;
  for (auto _ : st) {
    // Untimed refill: top the source channel back up until try_send refuses, empty the executor's
    // action channel so it cannot fill, and move the manual clock on by the configured 250 ms
    // tick.
    st.PauseTiming();
    while (parts.handles.source.try_send(rtt_event(i))) ++i;
    while (parts.executor->actions().try_recv()) {
    }
    clock.advance(milliseconds(250));
    st.ResumeTiming();
    // Only this tick and the drain that follows it are timed.
    run_grivix_tick(*parts.loop);
    benchmark::DoNotOptimize(drain_grivix_events(*parts.loop));
  }
}
BENCHMARK(BM_TickAndDrainUnderFlood);

// Raw: handling 32 events alone.
void BM_RawHandle32Events(benchmark::State& st) {
  ManualClock clock;
  GrivixEventLoop loop(GrivixConfig::defaults(kLocal), clock, 1);
  uint64_t i = 0;
  for (auto _ : st) {
    // i keeps growing across iterations, so each batch of 32 sees new node and round-trip pairs.
    for (int n = 0; n < 32; ++n) handle_grivix_event(loop, rtt_event(i++));
  }
}
BENCHMARK(BM_RawHandle32Events);

// Each poll stamps the steady-clock time under the mutex, because ticks call it on runtime threads
// while the benchmark thread reads the times afterwards.
struct TickTimes final : TickObserver {
  Result<std::vector<uint8_t>, std::string> poll() override {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    return std::vector<uint8_t>{};
  }
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
};

void BM_TickJitterUnderFlood(benchmark::State& st) {
  constexpr auto kPeriod = milliseconds(20);
  double worst = 0;
  double median = 0;
  for (auto _ : st) {
    runtime::Runtime rt(runtime::RuntimeOptions{2});
    auto parts = build_grivix_runtime(flood_options(wire::Duration::from_millis(20)), rt.clock());
    auto times = std::make_shared<TickTimes>();
    // The observer list takes ownership through a unique_ptr, so this forwarder holds the
    // TickTimes by shared_ptr and the benchmark can still read the stamps.
    struct Forward final : TickObserver {
      explicit Forward(std::shared_ptr<TickTimes> t) : times(std::move(t)) {}
      Result<std::vector<uint8_t>, std::string> poll() override { return times->poll(); }
      std::shared_ptr<TickTimes> times;
    };
    parts.loop->tick_observers->add(std::make_unique<Forward>(times));
    // The source handle is copied out before parts is moved into spawn_grivix_runtime.
    GrivixSource source = parts.handles.source;
    auto running = spawn_grivix_runtime(rt, std::move(parts));
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      uint64_t i = 0;
      while (!stop.load()) {
        // A full channel makes the producer yield rather than spin; i advances either way.
        if (!source.try_send(rtt_event(i))) std::this_thread::yield();
        ++i;
      }
    });
    std::this_thread::sleep_for(milliseconds(1000));
    stop = true;
    producer.join();
    std::vector<double> late;
    {
      std::lock_guard lock(times->mu);
      // Lateness is each gap minus the 20 ms period, floored at zero: a gap of 23,500 µs counts
      // 3,500 µs late, and a gap of 19,000 µs counts 0.
      for (size_t k = 1; k < times->at.size(); ++k) {
        const auto gap = std::chrono::duration<double, std::micro>(times->at[k] - times->at[k - 1]).count();
        late.push_back(std::max(0.0, gap - std::chrono::duration<double, std::micro>(kPeriod).count()));
      }
    }
    std::sort(late.begin(), late.end());
    if (!late.empty()) {
      worst = late.back();
      median = late[late.size() / 2];
    }
    rt.shutdown();
  }
  st.counters["late_us_max"] = worst;
  st.counters["late_us_p50"] = median;
}
// One iteration already runs the loop for a full second.
BENCHMARK(BM_TickJitterUnderFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
