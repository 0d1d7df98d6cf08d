// The console's rings under their two users: a writer pushing log lines at 10,000 lines/s while the
// UI copies the whole LOGS ring (5,000 lines) once per frame, measuring the copy (the lock's hold
// time) and how long a push waits; beside it the raw primitive, copying a 5,000-line deque with no
// lock and no writer. Then one period of a stream task on a published state holding 2,048 log
// lines, 256 audit rows and 256 failures: taking every record (all new) and taking none (nothing
// new), against copying the three lists' rows outright.
//
// Reports percentiles in µs (p50_us, p99_us) and, for the contended copy, the writer's worst push
// wait (writer_max_wait_us).

#include "drox/src/rings.hpp"
#include "drox/src/streams.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace {

using namespace qel::drox;
using Clock = std::chrono::steady_clock;

// The allocator as the console sets it at start-up, for the copies and the raw primitive alike.
[[maybe_unused]] const bool kConsoleAllocator = (keep_ring_copies_in_heap(), true);

LogLine line(uint64_t seq) {
  LogLine l;
  l.seq = seq;
  l.daemon = seq % 17;
  l.node = 0xa96f;
  l.level = 2;
  l.message = "daemon restarted after backoff; placement unchanged, replicas 3 of 3 in sync";
  return l;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_LogsCopyWhileAWriterPushes(benchmark::State& state) {
  LogRing ring(kLogsLimit);
  for (uint64_t s = 1; s <= kLogsLimit; ++s) ring.push(line(s));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> max_wait_ns{0};
  std::thread writer([&] {
    uint64_t seq = kLogsLimit;
    auto next = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      next += std::chrono::microseconds(100);  // 10,000 lines per second
      std::this_thread::sleep_until(next);
      LogLine l = line(++seq);
      const auto t0 = Clock::now();
      ring.push(std::move(l));
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      int64_t seen = max_wait_ns.load(std::memory_order_relaxed);
      while (waited > seen && !max_wait_ns.compare_exchange_weak(seen, waited)) {
      }
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto rows = ring.copy();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(rows.data());
  }
  stop = true;
  writer.join();
  percentiles(state, us);
  state.counters["writer_max_wait_us"] = static_cast<double>(max_wait_ns.load()) / 1000.0;
}
BENCHMARK(BM_LogsCopyWhileAWriterPushes)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_RawDequeCopy(benchmark::State& state) {
  std::deque<LogLine> rows;
  for (uint64_t s = 1; s <= kLogsLimit; ++s) rows.push_back(line(s));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<LogLine> copy(rows.begin(), rows.end());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(copy.data());
  }
  percentiles(state, us);
}
BENCHMARK(BM_RawDequeCopy)->Unit(benchmark::kMicrosecond)->Iterations(300);

qel::grivix::GrivixStateSnapshot busy_state() {
  std::vector<LogLine> logs;
  for (uint64_t s = 1; s <= 2048; ++s) logs.push_back(line(s));
  std::vector<AuditRow> audit(256);
  std::vector<FailureRow> failures(256);
  for (uint64_t i = 0; i < 256; ++i) {
    audit[i].seq = i + 1;
    audit[i].operators = {1, 2};
    failures[i].seq = i + 1;
    failures[i].source = "kill-migration:7";
    failures[i].reason = "target refused the snapshot";
  }
  qel::grivix::GrivixStateSnapshot s;
  s.logs = qel::grivix::SharedRows<LogLine>(std::move(logs));
  s.audit = qel::grivix::SharedRows<AuditRow>(std::move(audit));
  s.failures = qel::grivix::SharedRows<FailureRow>(std::move(failures));
  return s;
}

// One period of the three stream tasks: `fresh` when every record is new to them.
void stream_period(benchmark::State& state, bool fresh) {
  const auto snap = busy_state();
  const auto pass = [](const auto&) { return true; };
  StreamCursor logs, audit, failures;
  uint64_t gaps = 0;
  if (!fresh) {
    logs.take(snap.logs, pass, gaps);
    audit.take(snap.audit, pass, gaps);
    failures.take(snap.failures, pass, gaps);
  }
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      logs = StreamCursor{};
      audit = StreamCursor{};
      failures = StreamCursor{};
      state.ResumeTiming();
    }
    auto a = logs.take(snap.logs, pass, gaps);
    auto b = audit.take(snap.audit, pass, gaps);
    auto c = failures.take(snap.failures, pass, gaps);
    benchmark::DoNotOptimize(a.size() + b.size() + c.size());
  }
}
void BM_StreamPeriodAllNew(benchmark::State& state) { stream_period(state, true); }
void BM_StreamPeriodNothingNew(benchmark::State& state) { stream_period(state, false); }
BENCHMARK(BM_StreamPeriodAllNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamPeriodNothingNew)->Unit(benchmark::kMicrosecond);

void BM_RawCopyOfTheThreeLists(benchmark::State& state) {
  const auto snap = busy_state();
  for (auto _ : state) {
    std::vector<LogLine> a(snap.logs.begin(), snap.logs.end());
    std::vector<AuditRow> b(snap.audit.begin(), snap.audit.end());
    std::vector<FailureRow> c(snap.failures.begin(), snap.failures.end());
    benchmark::DoNotOptimize(a.size() + b.size() + c.size());
  }
}
BENCHMARK(BM_RawCopyOfTheThreeLists)->Unit(benchmark::kMicrosecond);

}  // namespace
