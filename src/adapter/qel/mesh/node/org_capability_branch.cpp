#include "src/adapter/qel/mesh/node/org_capability_branch.hpp"

#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"

#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

// Sends one organisation capability message to each of `peers` in turn, each as a single event
// on its session's 0x0C04 stream, charged to that stream's credit without waiting (a shortfall
// becomes debt); a failed send gives its charge back and the next peer follows.
asio::awaitable<void> forward_org_capability(std::shared_ptr<adapter::Transport> transport,
                                             std::vector<PeerListEntry> peers, std::vector<uint8_t> message) {
  for (const PeerListEntry& peer : peers) {
    (void)co_await send_single_event(*peer.session, transport, kOrgCapabilitySubprotocol, message, peer.addr);
  }
}

class OrgCapabilityHandler final : public InboundHandler {
 public:
  explicit OrgCapabilityHandler(const NodeTables& t)
      : org_(t.capabilities.org), source_(org_.source()), refs_(SendRefs::of(t)), sessions_(t.sessions.table) {}

  void handle(const InboundMessage& message, const PacketContext& packet) override {
    const uint64_t now = identity::unix_seconds(packet.clock.wall());
    const std::shared_ptr<adapter::Transport>& transport = packet.transport;
    const behavior::OrgForward forward = [&](std::vector<uint8_t> copy, uint64_t exclude) {
      std::vector<PeerListEntry> peers = collect_peer_list(*sessions_, exclude);
      std::erase_if(peers, [&](const PeerListEntry& peer) { return refs_.blocked.contains(peer.addr); });
      if (peers.empty()) return;
      runtime::Runtime::current().spawn_detached(
          forward_org_capability(transport, std::move(peers), std::move(copy)));
    };
    for (const wire::SharedBytes& event : message.events) {
      behavior::receive_org_capability_event(event.span(), message.sender, now, source_, *org_.flood, *org_.store,
                                             *org_.stats, *org_.cost, forward);
    }
  }

 private:
  const behavior::OrgCapabilityTables org_;
  const behavior::OrgCapabilitySource source_;
  const SendRefs refs_;
  const std::shared_ptr<SessionTable> sessions_;
};

}  // namespace

std::shared_ptr<InboundHandler> org_capability_handler(const NodeTables& tables) {
  return std::make_shared<OrgCapabilityHandler>(tables);
}

}  // namespace qel::mesh
