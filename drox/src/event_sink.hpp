#pragma once
// `DroxEventSink`: the console's observer of the daemons it hosts. Each lifecycle event a local
// daemon raises (started, stopped, crashed, health, restart count) is re-packed as the runtime's
// `DaemonEvent` and offered to the Grivix source channel without waiting: a free slot is reserved
// and the event queued; when the channel is full or closed the event is dropped and counted. The
// daemon that raised it never waits and learns nothing of the outcome.
//
// A health text of "healthy" or "unreachable" becomes that health; any other text is Degraded
// with the text as its reason. Thread-safe: events arrive on whatever task raises them.

#include "src/adapter/qel/behavior/grivix/daemon_lifecycle_event.hpp"
#include "src/adapter/qel/behavior/grivix/event.hpp"
#include "src/runtime/mpsc.hpp"

#include <atomic>
#include <cstdint>

namespace qel::drox {

// The runtime event for one lifecycle event.
grivix::GrivixEvent daemon_event_of(grivix::DaemonLifecycleEvent event);

class DroxEventSink final : public grivix::DaemonLifecycleObserver {
 public:
  explicit DroxEventSink(runtime::mpsc::Sender<grivix::GrivixEvent> source) : source_(std::move(source)) {}

  void on_event(grivix::DaemonLifecycleEvent event) override;

  // Events dropped because the channel was full or closed.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  runtime::mpsc::Sender<grivix::GrivixEvent> source_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qel::drox
