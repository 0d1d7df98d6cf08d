/*
 * Answers the session layer's questions about a peer from the node's shared capability index, and
 * passes replay and own-announcement sends on to the announcement branch and the
 * stored-announcement sender. The NAT class is read from "nat:" tags, falling back to Unknown. The
 * address and Noise key come straight from the index. `dialable_peers` walks the index's entry
 * table under its read lock, and the two coroutine hooks only forward to free functions.
 */
#include "src/adapter/qel/mesh/node/capability_announcement_hooks.hpp"

#include "src/adapter/qel/mesh/node/announce_send.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qel::mesh {

// Exact, case-sensitive matches: "nat:Open" or a bare "nat:" gives nothing.
std::optional<NatClass> nat_class_of_tag(std::string_view tag) {
  if (tag == "nat:unknown") return NatClass::Unknown;
  if (tag == "nat:open") return NatClass::Open;
  if (tag == "nat:cone") return NatClass::Cone;
  if (tag == "nat:symmetric") return NatClass::Symmetric;
  return std::nullopt;
}

CapabilityAnnouncementHooks::CapabilityAnnouncementHooks(const NodeTables& tables)
    : index_(tables.capabilities.index) {}

NatClass CapabilityAnnouncementHooks::peer_nat_class(uint64_t peer) const {
  // Within one entry the earliest recognised tag wins: tags {"gpu", "nat:cone", "nat:open"} give
  // Cone.
  const auto found = index_->first_of_node(peer, [](const behavior::CapabilityEntry& e) -> std::optional<NatClass> {
    for (const std::string& tag : e.tags) {
      if (auto c = nat_class_of_tag(tag)) return c;
    }
    return std::nullopt;
  });
  // A peer with no entries, or none carrying a recognised tag, counts as Unknown.
  return found.value_or(NatClass::Unknown);
}

std::optional<wire::SocketAddr> CapabilityAnnouncementHooks::peer_announced_addr(uint64_t peer) const {
  return index_->announced_addr(peer);
}

std::optional<std::array<uint8_t, 32>> CapabilityAnnouncementHooks::peer_noise_key(uint64_t peer) const {
  return index_->announced_noise_key(peer);
}

std::vector<uint64_t> CapabilityAnnouncementHooks::dialable_peers() const {
  const behavior::CapabilityEntryTable& table = *index_->table();
  std::vector<uint64_t> out;
  // The read lock covers the whole walk, so each node's key list and the entries it names are read
  // together.
  wire::ReaderLock lock(table.lock);
  for (const auto& [node, keys] : table.nodes) {
    bool addr = false;
    bool key = false;
    for (const behavior::CapabilityEntryKey& k : keys) {
      const auto it = table.entries.find(k);
      // A key listed for the node without a matching entry is skipped rather than counted.
      if (it == table.entries.end()) continue;
      addr = addr || it->second.entry.reflex_addr.has_value();
      key = key || it->second.entry.noise_pubkey.has_value();
    }
    // A node is listed only when both an address and a key turned up, possibly from different
    // entries.
    if (addr && key) out.push_back(node);
  }
  return out;
}

asio::awaitable<void> CapabilityAnnouncementHooks::sync_announcements_to_peer(std::shared_ptr<MeshNode> node,
                                                                             uint64_t peer) {
  std::weak_ptr<MeshNode> weak = node;
  node.reset();  // a waiting replay does not keep the node
  auto replay = mesh::sync_announcements_to_peer(std::move(weak), peer);
  co_await std::move(replay);
}

asio::awaitable<void> CapabilityAnnouncementHooks::announce_to_peer(std::shared_ptr<MeshNode> node, uint64_t peer,
                                                                   uint64_t now_secs) {
  // A null node sends nothing.
  if (!node) co_return;
  auto sent = send_stored_announcement_to_peer(AnnounceContext::of(*node), peer, now_secs);
  co_await std::move(sent);
}

}  // namespace qel::mesh
