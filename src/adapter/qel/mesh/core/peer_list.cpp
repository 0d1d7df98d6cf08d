/*
 * Copies each session table entry's session handle, route address and node id into a flat list,
 * skipping the node to leave out.
 */
#include "src/adapter/qel/mesh/core/peer_list.hpp"

namespace qel::mesh {

void collect_peer_list(const SessionTable& sessions, std::optional<uint64_t> leave_out,
                       std::vector<PeerListEntry>& out) {
  out.clear();
  sessions.for_each([&](const auto& key, const SessionTableEntry& e) {
    // Only that exact id is skipped; an empty `leave_out` keeps every entry.
    if (leave_out && key.id == *leave_out) return;
    out.push_back(PeerListEntry{e.session, e.route.addr, key.id});
  });
}

std::vector<PeerListEntry> collect_peer_list(const SessionTable& sessions, std::optional<uint64_t> leave_out) {
  std::vector<PeerListEntry> out;
  out.reserve(4);
  collect_peer_list(sessions, leave_out, out);
  return out;
}

}  // namespace qel::mesh
