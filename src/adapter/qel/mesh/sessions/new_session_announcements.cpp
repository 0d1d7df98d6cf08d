/*
 * Sends a newly installed peer this node's own announcement and, when the handshake came straight,
 * replays other nodes' announcements to it. The replay runs either at once or in turns through the
 * shared `AnnouncementReplays`, so only one task replays at a time. Each sync first locks the
 * node, so a node that is gone gets nothing sent.
 */
#include "src/adapter/qel/mesh/sessions/new_session_announcements.hpp"

#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"

#include <utility>

namespace qel::mesh {

asio::awaitable<void> announce_new_session(std::weak_ptr<MeshNode> node, uint64_t peer, bool direct,
                                           std::shared_ptr<PeerAnnouncementHooks> hooks,
                                           std::shared_ptr<AnnouncementReplays> replays) {
  announce_to_new_peer(node, peer, hooks);
  if (!direct) co_return;
  if (!replays) {
    if (std::shared_ptr<MeshNode> held = node.lock()) co_await hooks->sync_announcements_to_peer(std::move(held), peer);
    co_return;
  }
  // In turn: this task replays to its peer, then to whoever waits, until none does.
  if (!replays->request(peer)) co_return;
  // `finished` hands back the next waiting peer, or nothing, which ends the loop. A node gone
  // mid-loop skips the sync but still calls `finished`, so the queue drains and the turn is passed
  // on.
  for (std::optional<uint64_t> next = peer; next; next = replays->finished(*next)) {
    if (std::shared_ptr<MeshNode> held = node.lock()) co_await hooks->sync_announcements_to_peer(std::move(held), *next);
  }
}

void spawn_new_session_announcements(std::weak_ptr<MeshNode> node, uint64_t peer, bool direct,
                                     std::shared_ptr<PeerAnnouncementHooks> hooks,
                                     std::shared_ptr<AnnouncementReplays> replays) {
  // Checked before spawning, so a gone node costs no task. The coroutine still re-locks the node
  // before each sync.
  if (node.expired()) return;
  runtime::spawn_detached(announce_new_session(std::move(node), peer, direct, std::move(hooks), std::move(replays)));
}

}  // namespace qel::mesh
