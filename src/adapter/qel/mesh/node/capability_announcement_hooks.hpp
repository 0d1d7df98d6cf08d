#pragma once
// The announcement hooks of the session layer, answered from the node's capability index and its
// stored signed announcements: what a peer announced of itself (the first "nat:..." tag of its
// entries, the first reflexive address and Noise static key one of them carries), the replay of
// the stored announcements to a peer that completed a handshake (capability_announcement_branch.hpp),
// and the node's own stored announcement for such a peer (announce_send.hpp: refreshed for the
// given time, with its organisation messages, to that peer only; nothing when the refresh gives
// nothing or the peer's address is blocked; no send state changes). The connect scheduler dials
// what these answers carry, and opens the first session to a node that announced an address and a
// key (`dialable_peers`: a node whose entries carry both, the two possibly from different entries).
//
// Readers take the index's entry table read lock only. Thread-safe.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"

#include <memory>

namespace qel::mesh {

struct NodeTables;

class CapabilityAnnouncementHooks : public PeerAnnouncementHooks {
 public:
  explicit CapabilityAnnouncementHooks(const NodeTables& tables);

  NatClass peer_nat_class(uint64_t peer) const override;
  std::optional<wire::SocketAddr> peer_announced_addr(uint64_t peer) const override;
  std::optional<std::array<uint8_t, 32>> peer_noise_key(uint64_t peer) const override;
  std::vector<uint64_t> dialable_peers() const override;
  asio::awaitable<void> sync_announcements_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer) override;
  asio::awaitable<void> announce_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer, uint64_t now_secs) override;

 private:
  const std::shared_ptr<behavior::CapabilityIndex> index_;
};

// The class a "nat:..." tag text names, or nothing for another text.
std::optional<NatClass> nat_class_of_tag(std::string_view tag);

}  // namespace qel::mesh
