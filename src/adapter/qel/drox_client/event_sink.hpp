#pragma once
// The console's observer of the daemon registry: each lifecycle event becomes a `DaemonEvent` of
// the runtime (the daemon's origin as its id) offered to the source channel without waiting. An
// event that finds the channel full or closed is dropped and counted; the daemon never waits.
//
// A health text maps to the runtime's health: "healthy" to Healthy, "unreachable" to Unreachable,
// any other text to Degraded with that text as its reason.
//
// Thread-safe: events may come from any thread.

#include "src/adapter/qel/grivix/daemon_lifecycle_event.hpp"
#include "src/adapter/qel/grivix/runtime.hpp"

#include <atomic>
#include <cstdint>

namespace qel::drox {

class DroxEventSink final : public grivix::DaemonLifecycleObserver {
 public:
  explicit DroxEventSink(grivix::GrivixSource source) : source_(std::move(source)) {}

  void on_event(grivix::DaemonLifecycleEvent event) override;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The runtime's event for `event`.
  static grivix::GrivixEvent to_grivix_event(grivix::DaemonLifecycleEvent event);

 private:
  grivix::GrivixSource source_;  // try_send only
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qel::drox
