/*
 * Re-establishes announcements with a revived peer on a detached task. The task re-takes the
 * peer's stored announcement and sends the node's own, but only while the tables live and shutdown
 * is unset.
 */
#include "src/adapter/qel/mesh/node/peer_revival.hpp"

#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"

#include <utility>

namespace qel::mesh {

namespace {

asio::awaitable<void> revive(std::weak_ptr<NodeTables> weak, uint64_t peer) {
  const std::shared_ptr<NodeTables> t = weak.lock();
  // The tables may already be gone, or shutting down, by the time the spawned task runs; either
  // case ends the task without work.
  if (!t || t->loops.shutdown.is_set()) co_return;
  retake_stored_announcement(AnnouncementReceiver::of(*t), peer, *t->clock);
  // The self reference is empty before node start fills it. In that case only the stored
  // announcement is re-taken, and nothing is sent.
  const std::weak_ptr<MeshNode>* self = t->loops.self_reference ? t->loops.self_reference->get() : nullptr;
  if (self) announce_to_new_peer(*self, peer, t->connect.announcements->get());
}

}  // namespace

PeerHook make_revival_hook(const std::shared_ptr<NodeTables>& tables) {
  return [weak = std::weak_ptr<NodeTables>(tables)](const PeerEvent& e) {
    // Only Up events start work; every other kind of peer event is ignored.
    if (e.kind != PeerEvent::Kind::Up) return;
    runtime::spawn_detached(revive(weak, e.node_id));
  };
}

}  // namespace qel::mesh
