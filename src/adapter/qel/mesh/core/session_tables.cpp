/*
 * Builds a fresh set of shared tables, batches evicted peers under one mutex, and purges per-peer
 * entries by the node id held in their first eight bytes.
 */
#include "src/adapter/qel/mesh/core/session_tables.hpp"

#include <utility>

namespace qel::mesh {

SessionTables SessionTables::create(SessionLimits limits) {
  return SessionTables{
      .table = std::make_shared<SessionTable>(),
      .session_ids = std::make_shared<SessionIdMap>(),
      .address_index = std::make_shared<AddressIndex>(),
      .stripes = std::make_shared<SessionStripes>(),
      .per_peer = std::make_shared<PerPeerTable>(),
      .departures = std::make_shared<DepartureTable>(),
      .bound = std::make_shared<SessionBound>(limits),
      .standby = std::make_shared<StandbySessions>(),
      .evicted = std::make_shared<EvictedPeers>(),
  };
}

std::vector<uint64_t> EvictedPeers::add(std::span<const uint64_t> peers) {
  wire::MutexLock lock(mu_);
  peers_.insert(peers_.end(), peers.begin(), peers.end());
  // Below kBatch the peers wait for take(). At 4096 or more, the whole list, including earlier
  // waiters, is handed back and the buffer is emptied.
  if (peers_.size() < kBatch) return {};
  return std::exchange(peers_, {});
}

std::vector<uint64_t> EvictedPeers::take() {
  wire::MutexLock lock(mu_);
  return std::exchange(peers_, {});
}

size_t EvictedPeers::size() const {
  wire::MutexLock lock(mu_);
  return peers_.size();
}

namespace {

uint64_t leading_node_id(const std::array<uint8_t, 32>& entry) noexcept {
  uint64_t v = 0;
  // Little-endian: byte 0 is the lowest byte, so the bytes 01 00 00 00 00 00 00 00 give node id 1.
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(entry[i]) << (8 * i);
  return v;
}

}  // namespace

void purge_peer_entries(PerPeerTable& table, uint64_t peer) {
  if (table.size() == 0) return;  // nothing to visit
  table.for_each_shard_write([&](PerPeerTable::Map& map) {
    if (map.empty()) return;
    // Each shard is visited under its own write lock, so one call walks the whole table.
    std::erase_if(map, [&](const auto& kv) { return leading_node_id(kv.first.id) == peer; });
  });
}

}  // namespace qel::mesh
