#pragma once
// Helpers of the NAT tests: a peer's observed-address branch that answers probes with an address
// the test chooses, announcement hooks that report the addresses a test says peers announced, and
// readers of the node's own announcement.

#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/traversal/control_send.hpp"
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// Answers every probe with `answer`, or not at all without one.
class ChosenProbeAnswer final : public mesh::InboundHandler {
 public:
  ChosenProbeAnswer(mesh::MeshNode& node, std::optional<wire::SocketAddr> answer)
      : sessions_(node.tables()->sessions.table), transport_(node.transport()), answer_(answer) {}

  void handle(const mesh::InboundMessage& message, const mesh::PacketContext&) override {
    if (!answer_) return;
    for (const wire::SharedBytes& event : message.events) {
      if (!event.empty()) continue;
      auto entry = sessions_->get(message.sender);
      if (!entry) continue;
      mesh::spawn_control_send(entry->session, transport_, mesh::kObservedAddressSubprotocol,
                               mesh::encode_observed_address(*answer_), entry->route.addr);
    }
  }

  static void install(mesh::MeshNode& node, std::optional<wire::SocketAddr> answer) {
    node.tables()->receive.handlers->install_inbound(mesh::InboundBranch::ObservedAddress,
                                                     std::make_shared<ChosenProbeAnswer>(node, answer));
  }

 private:
  std::shared_ptr<const mesh::SessionTable> sessions_;  // not the node's tables, which hold this
  std::shared_ptr<adapter::Transport> transport_;
  std::optional<wire::SocketAddr> answer_;
};

// Peers' announced reflexive addresses as the test sets them.
class AnnouncedAddrs final : public mesh::PeerAnnouncementHooks {
 public:
  void set(uint64_t peer, wire::SocketAddr addr) {
    std::lock_guard lock(mu_);
    addrs_[peer] = addr;
  }
  std::optional<wire::SocketAddr> peer_announced_addr(uint64_t peer) const override {
    std::lock_guard lock(mu_);
    auto it = addrs_.find(peer);
    if (it == addrs_.end()) return std::nullopt;
    return it->second;
  }

  static std::shared_ptr<AnnouncedAddrs> install(mesh::MeshNode& node) {
    auto hooks = std::make_shared<AnnouncedAddrs>();
    node.set_announcement_hooks(hooks);
    return hooks;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, wire::SocketAddr> addrs_;
};

// The "nat:..." tags of the node's stored announcement (none stored: empty).
inline std::vector<std::string> own_nat_tags(const mesh::MeshNode& node) {
  std::vector<std::string> out;
  auto stored = node.tables()->capabilities.local.stored->load();
  if (!stored) return out;
  for (const auto& tag : stored->announcement.capabilities.tags) {
    std::string text = tag.text();
    if (text.rfind("nat:", 0) == 0) out.push_back(text);
  }
  return out;
}

inline std::optional<wire::SocketAddr> own_announced_reflex(const mesh::MeshNode& node) {
  auto stored = node.tables()->capabilities.local.stored->load();
  return stored ? stored->announcement.reflex_addr : std::nullopt;
}

}  // namespace qel::test
