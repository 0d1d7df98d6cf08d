#pragma once
// Whether a peer is still directly reachable, as the adjacency-report handler and the peer event
// hook ask it. Each check reads one entry of each table it is given, under that table's shard read
// lock, one table at a time. Thread-safe.

#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace qel::mesh {

using wire::PeerAddr;

// peer address -> node id of the session that uses it; kept by session installation.
using AddressIndex = wire::ShardedMap<PeerAddr, uint64_t>;
// node id -> the current address of the peer's session, or nothing without a session.
using SessionAddrFn = std::function<std::optional<PeerAddr>(uint64_t node_id)>;

// Whether the address a peer had before differs from the one it has after (absent counts).
inline bool addr_pair_differs(const std::optional<PeerAddr>& before, const std::optional<PeerAddr>& after) {
  return before != after;
}

// True when `peer` has a session whose address the address index still maps to `peer`, and the
// peer table (when given) does not hold it Suspect or Dead.
bool has_live_session_addr(const SessionAddrFn& session_addr, const AddressIndex& index, const PeerTable* peers,
                           uint64_t peer);

// True when `candidate` is not `reference`, the address index maps it to `peer`, and the peer
// table does not hold `peer` Suspect or Dead.
bool other_live_session_addr(const AddressIndex& index, const PeerTable& peers, uint64_t peer,
                             const PeerAddr& candidate, const PeerAddr& reference);

}  // namespace qel::mesh
