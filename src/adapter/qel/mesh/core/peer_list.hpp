#pragma once
// A snapshot of the node's peers for the flooding senders: each session table entry's session
// handle and current address, taken shard by shard under each shard's read lock (no lock is held
// once the snapshot is made, so the caller may send).

#include "src/adapter/qel/mesh/core/session_table.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {

struct PeerListEntry {
  std::shared_ptr<wire::PeerSession> session;
  wire::PeerAddr addr;
  uint64_t node_id = 0;
};

// Fills `out` (cleared first; its capacity is reused) with every entry but `leave_out`'s.
void collect_peer_list(const SessionTable& sessions, std::optional<uint64_t> leave_out, std::vector<PeerListEntry>& out);

// The same, as a new list.
std::vector<PeerListEntry> collect_peer_list(const SessionTable& sessions, std::optional<uint64_t> leave_out);

}  // namespace qel::mesh
