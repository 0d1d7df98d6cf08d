/*
 * Keeps each accepted chain in one sharded map under a 16-byte (peer, hash) key. Each peer's
 * hashes sit in a second sharded map, so `remove_peer` reaches that peer's chains without a scan.
 * An insert stores before listing, and a removal unlists before erasing, with the optional
 * `between` callback run between the two steps.
 */
#include "src/adapter/qel/channel/accepted_chains.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::channel {

// Bytes 0-7 hold the peer and bytes 8-15 the channel hash, both little-endian. For example, peer 1
// and hash 2 give 01 and seven zeros, then 02 and seven zeros.
std::array<uint8_t, 16> AcceptedChainTable::key(uint64_t peer, uint64_t channel_hash) {
  std::array<uint8_t, 16> k{};
  wire::store_le<uint64_t>(k.data(), peer);
  wire::store_le<uint64_t>(k.data() + 8, channel_hash);
  return k;
}

void AcceptedChainTable::insert(uint64_t peer, uint64_t channel_hash, AcceptedChain chain,
                                const std::function<void()>& between) {
  map_.update(key(peer, channel_hash), [&](AcceptedChain* existing, std::optional<AcceptedChain>& insert) {
    if (existing) {
      *existing = std::move(chain);
    } else {
      insert = std::move(chain);
    }
    return 0;
  });
  if (between) between();
  // Listed last: a removal that took the peer's hashes before this has not seen the chain, and
  // the next one finds it here.
  hashes_.update(peer, [&](std::set<uint64_t>* existing, std::optional<std::set<uint64_t>>& insert) {
    (existing ? *existing : insert.emplace()).insert(channel_hash);
    return 0;
  });
}

void AcceptedChainTable::remove(uint64_t peer, uint64_t channel_hash, const std::function<void()>& between) {
  // Unlisted first: an insert racing this lists its chain again after storing it.
  hashes_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    it->second.erase(channel_hash);
    if (it->second.empty()) map.erase(it);
  });
  if (between) between();
  map_.with_write(key(peer, channel_hash), [](auto& map, const auto& k) { map.erase(k); });
}

// The hash set is taken out whole under one lock, then each chain is erased under its own lock.
// The count includes only the chains that were still stored.
size_t AcceptedChainTable::remove_peer(uint64_t peer) {
  std::set<uint64_t> hashes;
  hashes_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    hashes = std::move(it->second);
    map.erase(it);
  });
  size_t removed = 0;
  for (const uint64_t h : hashes) {
    map_.with_write(key(peer, h), [&](auto& map, const auto& k) { removed += map.erase(k); });
  }
  return removed;
}

std::optional<AcceptedChain> AcceptedChainTable::get(uint64_t peer, uint64_t channel_hash) const {
  return map_.get(key(peer, channel_hash));
}

}  // namespace qel::channel
