#pragma once
// What the daemon registry tells its observer: a daemon started, stopped, crashed, changed health
// or counted a restart. The kinds are the runtime's daemon event kinds (0 Started, 1 Stopped,
// 2 Crashed, 3 Health, 4 RestartCount), which the observer forwards into the event loop.

#include "src/adapter/qel/grivix/event.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qel::grivix {

struct DaemonLifecycleEvent {
  DaemonEventKind kind = DaemonEventKind::Started;
  uint64_t origin = 0;  // the daemon's origin hash
  MonoTime at{};
  std::string name;                   // the daemon's name; empty when it could not be read
  std::string reason;                 // Crashed
  std::optional<std::string> health;  // Health
  uint32_t restart_count = 0;         // RestartCount
  friend bool operator==(const DaemonLifecycleEvent&, const DaemonLifecycleEvent&) = default;
};

// Receives every event on the emitting caller's task; must not block.
class DaemonLifecycleObserver {
 public:
  virtual ~DaemonLifecycleObserver() = default;
  virtual void on_event(DaemonLifecycleEvent event) = 0;
};

}  // namespace qel::grivix
