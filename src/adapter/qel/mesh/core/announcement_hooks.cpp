/*
 * The defaults that stand until the capability subsystem installs its own hooks. Every peer query
 * answers unknown or nothing, and both coroutines finish without sending.
 */
#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"

namespace qel::mesh {

NatClass PeerAnnouncementHooks::peer_nat_class(uint64_t) const { return NatClass::Unknown; }

std::optional<wire::SocketAddr> PeerAnnouncementHooks::peer_announced_addr(uint64_t) const { return std::nullopt; }

std::optional<std::array<uint8_t, 32>> PeerAnnouncementHooks::peer_noise_key(uint64_t) const { return std::nullopt; }

std::vector<uint64_t> PeerAnnouncementHooks::dialable_peers() const { return {}; }

// The coroutine returns as soon as it is awaited and touches neither the node nor the peer.
asio::awaitable<void> PeerAnnouncementHooks::announce_to_peer(std::shared_ptr<MeshNode>, uint64_t, uint64_t) {
  co_return;
}

asio::awaitable<void> PeerAnnouncementHooks::sync_announcements_to_peer(std::shared_ptr<MeshNode>, uint64_t) {
  co_return;
}

}  // namespace qel::mesh
