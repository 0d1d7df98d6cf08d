#pragma once
// The executor's counters and its backlog gauge with a two-threshold backpressure flag.
//
// The flag turns on when the backlog reaches the high watermark and off when it falls to the low
// one; in between it keeps its value, so a backlog hovering around one threshold does not flap.
// Flag and gauge are observations only: nothing decides by them.
//
// `ExecutorMetrics` is shared with readers (atomic counters); the gauge belongs to the executor.

#include <atomic>
#include <cstdint>

namespace qel::grivix {

struct ExecutorMetrics {
  std::atomic<uint64_t> dispatched{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> gated{0};
  std::atomic<uint64_t> retried{0};
  std::atomic<uint64_t> backpressure_entered{0};
  std::atomic<uint64_t> backpressure_exited{0};
  std::atomic<uint64_t> records_dropped{0};
};

struct BackpressureGauge {
  uint64_t high_watermark = 1000;
  uint64_t low_watermark = 200;
  uint64_t backlog = 0;
  bool on = false;

  // Stores `now_backlog` and moves the flag, counting each turn in `metrics`.
  void observe(uint64_t now_backlog, ExecutorMetrics& metrics) {
    backlog = now_backlog;
    if (!on && backlog >= high_watermark) {
      on = true;
      metrics.backpressure_entered.fetch_add(1, std::memory_order_relaxed);
    } else if (on && backlog <= low_watermark) {
      on = false;
      metrics.backpressure_exited.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

}  // namespace qel::grivix
