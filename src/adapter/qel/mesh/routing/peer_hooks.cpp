/*
 * Builds the callables that carry peer-liveness changes. The incarnation check holds the peer
 * table weakly. The peer-up hook moves its state into one shared const copy captured by every copy
 * of the hook. On an Up event it drives the resolver, the capability index and the
 * status-broadcast restart, then, with sensing on, raises the generation.
 */
#include "src/adapter/qel/mesh/routing/peer_hooks.hpp"

#include <utility>

namespace qel::mesh {

IncarnationCheck make_incarnation_matches(const std::shared_ptr<const PeerTable>& peers) {
  return [weak = std::weak_ptr<const PeerTable>(peers)](uint64_t node_id, uint64_t incarnation) {
    const auto table = weak.lock();
    return table && table->incarnation_is(node_id, incarnation);
  };
}

PeerHook make_peer_up_hook(PeerUpHookState state) {
  // Checked once at build time, so the hook dereferences the resolver and the schedule without
  // checking them per event.
  if (!state.addresses.resolver || !state.routes.broadcast_schedule) {
    bug("peer-up hook built without its resolver or broadcast schedule");
  }
  auto shared = std::make_shared<const PeerUpHookState>(std::move(state));
  return [shared](const PeerEvent& e) {
    if (e.kind != PeerEvent::Kind::Up) return;
    shared->addresses.resolver->peer_up(e.node_id, e.session_id, e.incarnation);
    // Found silent and heard again: it holds its session, and what it brings counts so again.
    if (shared->capabilities.index) shared->capabilities.index->holder_joined(e.node_id);
    RouteRecordBroadcast broadcast = shared->broadcast;
    // An empty broadcast is replaced by a coroutine that returns at once, so the restart always
    // receives a callable.
    if (!broadcast) broadcast = [](uint8_t) -> asio::awaitable<void> { co_return; };
    restart_status_broadcast(shared->routes.broadcast_schedule, shared->status_restart_interval, std::move(broadcast));
    const auto& generation = shared->capabilities.generation;
    if (shared->sensing_enabled && generation) raise_generation(*generation);
  };
}

}  // namespace qel::mesh
