#pragma once
// What the session layer needs of capability announcements, which the capability subsystem owns:
// what a peer announced of itself (its NAT class tag, its reflexive address, its Noise static
// key) and which peers announced enough to be dialled, the node's own announcement sent to a new peer, and the replay of the announcements the
// node holds to a new peer. The connect scheduler and the handshake's follow-up task call these
// hooks; until the capability subsystem installs its own, the defaults stand: nothing announced,
// nothing sent.
//
// The slot hands out the installed hooks (never null). Thread-safe; the hooks themselves must be
// safe to call from any task.

#include "src/adapter/qel/mesh/core/nat_class.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/socket_addr.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {

class MeshNode;

class PeerAnnouncementHooks {
 public:
  virtual ~PeerAnnouncementHooks() = default;

  // The class of the first "nat:..." tag among the peer's announced entries; unknown without one.
  virtual NatClass peer_nat_class(uint64_t peer) const;
  // The reflexive address the first of the peer's announced entries that carries one announces.
  virtual std::optional<wire::SocketAddr> peer_announced_addr(uint64_t peer) const;
  // The Noise static key the peer announced, when it announces one.
  virtual std::optional<std::array<uint8_t, 32>> peer_noise_key(uint64_t peer) const;
  // The nodes that announced both a reflexive address and a Noise static key: what a node can
  // dial without holding a session with it first. In no particular order.
  virtual std::vector<uint64_t> dialable_peers() const;

  // Builds the node's own announcement for `now_secs` (whole seconds since the Unix epoch) and
  // sends it to `peer`. Failures are not reported.
  virtual asio::awaitable<void> announce_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer, uint64_t now_secs);
  // Replays the announcements of other nodes that the node holds to `peer`.
  virtual asio::awaitable<void> sync_announcements_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer);
};

class AnnouncementHookSlot {
 public:
  AnnouncementHookSlot() : hooks_(std::make_shared<PeerAnnouncementHooks>()) {}

  // Replaces the hooks; null puts the defaults back.
  void install(std::shared_ptr<PeerAnnouncementHooks> hooks) {
    hooks_.store(hooks ? std::move(hooks) : std::make_shared<PeerAnnouncementHooks>());
  }
  std::shared_ptr<PeerAnnouncementHooks> get() const { return hooks_.load(); }

 private:
  runtime::SwapSlot<PeerAnnouncementHooks> hooks_;
};

}  // namespace qel::mesh
