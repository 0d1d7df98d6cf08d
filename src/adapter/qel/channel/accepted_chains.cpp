#include "src/adapter/qel/channel/accepted_chains.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::channel {

std::array<uint8_t, 16> AcceptedChainTable::key(uint64_t peer, uint64_t channel_hash) {
  std::array<uint8_t, 16> k{};
  wire::store_le<uint64_t>(k.data(), peer);
  wire::store_le<uint64_t>(k.data() + 8, channel_hash);
  return k;
}

void AcceptedChainTable::insert(uint64_t peer, uint64_t channel_hash, AcceptedChain chain) {
  map_.update(key(peer, channel_hash), [&](AcceptedChain* existing, std::optional<AcceptedChain>& insert) {
    if (existing) {
      *existing = std::move(chain);
    } else {
      insert = std::move(chain);
    }
    return 0;
  });
}

void AcceptedChainTable::remove(uint64_t peer, uint64_t channel_hash) {
  map_.with_write(key(peer, channel_hash), [](auto& map, const auto& k) { map.erase(k); });
}

size_t AcceptedChainTable::remove_peer(uint64_t peer) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return wire::load_le<uint64_t>(kv.first.id.data()) == peer; });
  });
  return removed;
}

std::optional<AcceptedChain> AcceptedChainTable::get(uint64_t peer, uint64_t channel_hash) const {
  return map_.get(key(peer, channel_hash));
}

}  // namespace qel::channel
