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
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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

// Peers whose sessions the session bound evicted (to make room for a newcomer), whose adjacency
// reports and links are forgotten in one walk of those tables with the next teardown's own peers,
// not one walk each on the handshake that evicted them: at the next maintenance tick, or at once
// for the whole batch when `kBatch` peers wait. Thread-safe: one mutex, held for one call.
class EvictedPeers {
 public:
  static constexpr size_t kBatch = 4096;

  // Notes `peers`; once `kBatch` wait, takes them all out (the caller forgets them now).
  std::vector<uint64_t> add(std::span<const uint64_t> peers);
  // Every peer noted, taken out.
  std::vector<uint64_t> take();
  size_t size() const;

 private:
  mutable wire::Mutex mu_;
  std::vector<uint64_t> peers_ QEL_GUARDED_BY(mu_);
};

struct SessionTables {
  std::shared_ptr<SessionTable> table;  // node id -> current session
  std::shared_ptr<SessionIdMap> session_ids;
  std::shared_ptr<AddressIndex> address_index;  // session address -> node id
  std::shared_ptr<SessionStripes> stripes;
  std::shared_ptr<PerPeerTable> per_peer;
  std::shared_ptr<DepartureTable> departures;  // node id -> departure sequence
  std::shared_ptr<SessionBound> bound;         // how many sessions, and from where
  std::shared_ptr<StandbySessions> standby;    // the sessions installs took out, for a while
  std::shared_ptr<EvictedPeers> evicted;       // whose reports and links the next teardown forgets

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
