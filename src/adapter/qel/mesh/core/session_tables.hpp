#pragma once
// The node's session tables: the current session of each peer, the indexes derived from it (by
// session id, by session address), the install stripes, and what the node keeps per session peer
// (the per-peer table of the packet path, the departure sequence of each peer declared dead), and
// the bound on how many sessions there are, and the stand-by session of each peer.
// Session installation, the receive path and the peer-down hook hold them.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/mesh/core/departure_table.hpp"
#include "src/adapter/qel/mesh/core/session_bound.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/core/standby_sessions.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::mesh {

inline constexpr size_t kSessionStripeCount = 64;

// 64 locks; session installation holds the one of the installed peer (node id mod 64).
struct SessionStripes {
  std::array<std::mutex, kSessionStripeCount> locks;
  std::mutex& for_peer(uint64_t node_id) noexcept { return locks[node_id % kSessionStripeCount]; }
};

using SessionIdMap = wire::ShardedMap<uint64_t, uint64_t>;  // session id -> node id
// 32-byte entries whose first eight bytes are a peer's node id (little-endian).
using PerPeerTable = wire::ShardedMap<std::array<uint8_t, 32>, uint8_t>;

struct SessionTables {
  std::shared_ptr<SessionTable> table;  // node id -> current session
  std::shared_ptr<SessionIdMap> session_ids;
  std::shared_ptr<AddressIndex> address_index;  // session address -> node id
  std::shared_ptr<SessionStripes> stripes;
  std::shared_ptr<PerPeerTable> per_peer;
  std::shared_ptr<DepartureTable> departures;  // node id -> departure sequence
  std::shared_ptr<SessionBound> bound;         // how many sessions, and from where
  std::shared_ptr<StandbySessions> standby;    // the sessions installs took out, for a while

  // Every table empty, every stripe unlocked, the bound at `limits`.
  static SessionTables create(SessionLimits limits = {});
};

// Removes `key -> value` from a map when `key` still maps to `value`, under the key's shard lock.
template <typename Map, typename K, typename V>
void remove_if_maps_to(Map& map, const K& key, const V& value) {
  map.with_write(key, [&](typename Map::Map& m, const typename Map::Key& k) {
    auto it = m.find(k);
    if (it != m.end() && it->second == value) m.erase(it);
  });
}

// Removes every per-peer entry of `peer`, one shard's write lock at a time.
void purge_peer_entries(PerPeerTable& table, uint64_t peer);

}  // namespace qel::mesh
