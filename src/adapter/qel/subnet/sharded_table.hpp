#pragma once
// A hash map split into a fixed number of shards, each behind its own reader/writer lock.
//
// Keys are byte arrays that outside parties choose (authority ids, subjects), so shards and
// buckets are picked with keyed SipHash-1-3 under keys drawn for this table. Every operation holds
// one shard's lock for its own duration only; nothing here ever removes an entry. Thread-safe.

#include "wire/src/crypto/siphash.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace qel::subnet {

template <typename Key, typename Value, std::size_t Shards = 16>
class ShardedTable {
  static_assert(Shards > 0 && (Shards & (Shards - 1)) == 0, "shard count is a power of two");

 public:
  // A copy of the value under `key`, read under the shard's read lock.
  std::optional<Value> get(const Key& key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mutex);
    const auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs `f(Value* existing, std::optional<Value>& insert)` under the shard's write lock.
  // `existing` is nullptr when the key is absent; `f` then sets `insert` to add a value. An existing
  // value is changed in place. Returns what `f` returns.
  template <typename F>
  auto update(const Key& key, F&& f) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    std::optional<Value> insert;
    const auto it = s.map.find(key);
    const bool absent = it == s.map.end();
    auto result = f(absent ? nullptr : &it->second, insert);
    if (absent && insert) {
      s.map.emplace(key, std::move(*insert));
      size_.fetch_add(1, std::memory_order_release);
    }
    return result;
  }

  // The number of entries (summed over the shards; entries are never removed).
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, wire::SipHasher> map;
  };

  Shard& shard_of(const Key& key) { return shards_[shard_hasher_(key) & (Shards - 1)]; }
  const Shard& shard_of(const Key& key) const { return shards_[shard_hasher_(key) & (Shards - 1)]; }

  wire::SipHasher shard_hasher_;
  std::array<Shard, Shards> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace qel::subnet
