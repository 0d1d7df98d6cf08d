/*
 * Turns daemon lifecycle events into runtime DaemonEvents and offers them to the source channel
 * with try_send, counting each one the channel does not accept.
 */
#include "src/adapter/qel/drox_client/event_sink.hpp"

#include <utility>

namespace qel::drox {

grivix::GrivixEvent DroxEventSink::to_grivix_event(grivix::DaemonLifecycleEvent event) {
  using grivix::DaemonHealth;
  std::optional<DaemonHealth> health;
  if (event.health) {
    if (*event.health == "healthy") {
      health = DaemonHealth{DaemonHealth::Healthy{}};
    } else if (*event.health == "unreachable") {
      health = DaemonHealth{DaemonHealth::Unreachable{}};
    } else {
      // Any other text, an empty one included, becomes Degraded carrying the text as its reason.
      health = DaemonHealth{DaemonHealth::Degraded{std::move(*event.health)}};
    }
  }
  return grivix::GrivixEvent{grivix::GrivixEvent::DaemonEvent{std::move(event.name), event.origin, event.kind,
                                                              event.at, std::move(health), event.restart_count}};
}

void DroxEventSink::on_event(grivix::DaemonLifecycleEvent event) {
  // Never waits: a refused send only bumps dropped_.
  if (!source_.try_send(to_grivix_event(std::move(event)))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::drox
