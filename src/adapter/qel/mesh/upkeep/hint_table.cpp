/*
 * Takes hints out of the sharded map: one by id under its shard's write lock, or every expired
 * one, shard by shard.
 */
#include "src/adapter/qel/mesh/upkeep/hint_table.hpp"

namespace qel::mesh {

std::optional<NodeHint> HintTable::remove_node_hint(uint64_t n) {
  return map_.with_write(n, [](auto& map, const auto& key) -> std::optional<NodeHint> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    NodeHint out = it->second;
    map.erase(it);
    return out;
  });
}

size_t HintTable::sweep(MonoTime now) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) {
      // Example: stamp 10 s and now 50 s gives 40 s elapsed, so the hint goes; at 49 s it stays.
      return now >= kv.second.stamp && now - kv.second.stamp >= kHintLifetime;
    });
  });
  return removed;
}

}  // namespace qel::mesh
