/*
 * Implements the hook that sends a newly handshaken peer the node's stored announcement. It does
 * nothing when the node is already gone.
 */
#include "src/adapter/qel/mesh/node/own_announcement_hooks.hpp"

#include "src/adapter/qel/mesh/node/announce_send.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"

namespace qel::mesh {

asio::awaitable<void> OwnAnnouncementHooks::announce_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer,
                                                            uint64_t now_secs) {
  if (!node) co_return;
  // The context is built from the node before the first suspension, and the node is kept alive by
  // the `shared_ptr` parameter.
  auto sent = send_stored_announcement_to_peer(AnnounceContext::of(*node), peer, now_secs);
  co_await std::move(sent);
}

}  // namespace qel::mesh
