#pragma once
// The two ways the address exchange changes its maps of pending waits (probes, traversal requests,
// confirmations): an entry is taken out under its shard's write lock, or put in place of the one
// there. Either way the value that leaves is dropped (or delivered to) outside the lock, so a
// waiter woken by its channel closing never runs under a shard lock.

#include "wire/src/sharded_map.hpp"

#include <optional>
#include <utility>

namespace qel::mesh {

// Takes the entry of `key` out when `match(value)` accepts it.
template <typename K, typename V, typename F>
std::optional<V> take_entry_if(wire::ShardedMap<K, V>& map, const K& key, F&& match) {
  std::optional<V> taken;
  map.with_write(key, [&](typename wire::ShardedMap<K, V>::Map& m, const typename wire::ShardedMap<K, V>::Key& k) {
    auto it = m.find(k);
    if (it == m.end() || !match(it->second)) return;
    taken.emplace(std::move(it->second));
    m.erase(it);
  });
  return taken;
}

// Puts `value` under `key`; returns the entry it replaced.
template <typename K, typename V>
std::optional<V> replace_entry(wire::ShardedMap<K, V>& map, const K& key, V value) {
  std::optional<V> old;
  map.with_write(key, [&](typename wire::ShardedMap<K, V>::Map& m, const typename wire::ShardedMap<K, V>::Key& k) {
    auto it = m.find(k);
    if (it != m.end()) {
      old.emplace(std::move(it->second));
      m.erase(it);
    }
    m.emplace(k, std::move(value));
  });
  return old;
}

}  // namespace qel::mesh
