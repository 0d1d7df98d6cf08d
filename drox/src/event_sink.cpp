/*
 * Forwards daemon lifecycle events into the console's event channel without blocking: on_event
 * reserves a slot, and when none is free it counts the event as dropped instead of waiting.
 */
#include "drox/src/event_sink.hpp"

#include <utility>

namespace qel::drox {

grivix::GrivixEvent daemon_event_of(grivix::DaemonLifecycleEvent event) {
  grivix::GrivixEvent::DaemonEvent out;
  out.name = std::move(event.name);
  out.id = event.origin;
  out.kind = event.kind;
  out.at = event.at;
  out.restart_count = event.restart_count;
  if (event.health) {
    // "healthy" and "unreachable" map to their own variants, and any other text becomes Degraded
    // carrying that text. An absent health leaves out.health default-constructed.
    if (*event.health == "healthy") {
      out.health = grivix::DaemonHealth{grivix::DaemonHealth::Healthy{}};
    } else if (*event.health == "unreachable") {
      out.health = grivix::DaemonHealth{grivix::DaemonHealth::Unreachable{}};
    } else {
      out.health = grivix::DaemonHealth{grivix::DaemonHealth::Degraded{std::move(*event.health)}};
    }
  }
  return grivix::GrivixEvent{std::move(out)};
}

void DroxEventSink::on_event(grivix::DaemonLifecycleEvent event) {
  auto permit = source_.try_reserve();
  if (!permit) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::move(*permit).send(daemon_event_of(std::move(event)));
}

}  // namespace qel::drox
