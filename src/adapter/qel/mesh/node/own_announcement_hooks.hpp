#pragma once
// The announcement hook through which a peer that has just completed its handshake gets the node's
// own announcement: the stored one, refreshed for the given time (re-issued first when only the
// owner certificate changed), with its organisation messages, to that peer only. Nothing is sent
// when the refresh gives nothing (the next announce reaches the peer) or when the peer's address
// is blocked; no send state changes. The other hooks keep their defaults.
//
// Node construction installs it. Thread-safe.

#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"

namespace qel::mesh {

class OwnAnnouncementHooks : public PeerAnnouncementHooks {
 public:
  asio::awaitable<void> announce_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer, uint64_t now_secs) override;
};

}  // namespace qel::mesh
