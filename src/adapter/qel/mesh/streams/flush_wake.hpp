#pragma once
// What wakes the flush task when it rests. The task rests (waits on this alone, no timer) once a
// pass finds no stream with a reliable packet unacknowledged or a receive gap; whatever leaves it
// work calls `poke`: a reliable packet recorded as sent, a packet held behind a gap, a stream swept
// while its peer may still wait on it (a reset queued).
//
// `poke` costs one atomic load while the task is busy: only the first poke after the task began a
// pass (`begin_pass`) wakes it, as one stored permit, so a poke between the pass's look at a
// stream and the task's wait is never lost. Thread-safe.

#include "src/runtime/notify.hpp"
#include "src/runtime/wait.hpp"

#include <atomic>

namespace qel::mesh {

class FlushWake {
 public:
  void poke() {
    if (listening_.load(std::memory_order_seq_cst) && listening_.exchange(false, std::memory_order_seq_cst)) {
      notify_.notify_one();
    }
  }

  // The flush task, before a pass looks at any stream: from now on a poke wakes it.
  void begin_pass() { listening_.store(true, std::memory_order_seq_cst); }

  // The task's wait while it rests; ends at once when a poke came since `begin_pass`.
  runtime::Wait<void> woken() { return notify_.notified(); }

 private:
  std::atomic<bool> listening_{true};
  runtime::Notify notify_;
};

}  // namespace qel::mesh
