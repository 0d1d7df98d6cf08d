#pragma once
// A concurrent hash map split into a power-of-two number of shards, each behind its own
// reader/writer lock. The shard count is the process-wide default (`default_shard_count`) unless
// given. Keys are hashed once with SipHash-1-3 under a key of this map's own (the calling thread's
// next map key, see `SipKey::next_for_thread`), so a peer that picks keys cannot aim them at one
// shard or bucket. Keys are anything `SipHasher`
// hashes (integers, byte arrays, types with `bytes()`). Callbacks run with the shard's lock held:
// they must not call back into the same map. Thread-safe.

#include "wire/src/bug.hpp"

#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <algorithm>
#include <utility>

namespace qel::wire {

// The shard count of maps built without one: the smallest power of two at least four times the
// number of processors, between 2 and 1024. Computed once per process.
size_t default_shard_count() noexcept;

template <typename K, typename V>
class ShardedMap {
 public:
  // The key carries its keyed hash so one lookup hashes once; equality is on the id alone.
  struct Key {
    K id;
    uint64_t hash;
    bool operator==(const Key& o) const { return id == o.id; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
  };
  using Map = std::unordered_map<Key, V, KeyHash>;

  ShardedMap() : ShardedMap(default_shard_count()) {}
  // `shards` must be a power of two (at least 1); anything else is a bug.
  explicit ShardedMap(size_t shards) : mask_(shards - 1), shards_(std::make_unique<Shard[]>(shards)) {
    if (shards == 0 || (shards & (shards - 1)) != 0) bug("sharded map shard count {} is not a power of two", shards);
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  Key key(const K& id) const { return Key{id, static_cast<uint64_t>(hasher_(id))}; }

  // A copy of the value under `id`, read under the shard's read lock.
  std::optional<V> get(const K& id) const {
    std::optional<V> out;
    with_read(id, [&](const V& v) { out = v; });
    return out;
  }

  // Runs `f(V* existing, std::optional<V>& insert)` under the shard's write lock. `existing` is
  // nullptr when the id is absent; `f` then sets `insert` to add a value. An existing value is
  // changed in place. Returns what `f` returns.
  template <typename F>
  auto update(const K& id, F&& f) {
    return with_write(id, [&](Map& map, const Key& k) {
      std::optional<V> insert;
      const auto it = map.find(k);
      const bool absent = it == map.end();
      auto result = f(absent ? nullptr : &it->second, insert);
      if (absent && insert) map.emplace(k, std::move(*insert));
      return result;
    });
  }

  // Stores `value` under `id`, replacing what was there, under the shard's write lock.
  void insert_or_assign(const K& id, V value) {
    with_write(id, [&](Map& map, const Key& k) { map.insert_or_assign(k, std::move(value)); });
  }

  // Calls f(const V&) under the shard's read lock when the id is present; returns whether it was.
  template <typename F>
  bool with_read(const K& id, F&& f) const {
    const Key k = key(id);
    const Shard& s = shard(k);
    wire::ReaderLock lock(s.lock);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Calls f(Map&, const Key&) under the shard's write lock; f may insert or erase entries.
  // Returns what f returns.
  template <typename F>
  decltype(auto) with_write(const K& id, F&& f) {
    const Key k = key(id);
    Shard& s = shard(k);
    wire::MutexLock lock(s.lock);
    const size_t before = s.map.size();
    struct SizeUpdate {
      std::atomic<size_t>& size;
      const std::unordered_map<Key, V, KeyHash>& map;
      size_t before;
      // Modular; skipped when the size did not move, so in-place updates on different shards
      // share no cache line.
      ~SizeUpdate() {
        if (map.size() != before) size.fetch_add(map.size() - before, std::memory_order_relaxed);
      }
    } update{size_, s.map, before};
    return f(s.map, k);
  }

  // Calls f(Map&) on every shard in turn under its write lock.
  template <typename F>
  void for_each_shard_write(F&& f) {
    for (size_t i = 0; i <= mask_; ++i) {
      Shard& s = shards_[i];
      wire::MutexLock lock(s.lock);
      const size_t before = s.map.size();
      f(s.map);
      if (s.map.size() != before) size_.fetch_add(s.map.size() - before, std::memory_order_relaxed);
    }
  }

  // Calls f(const Key&, const V&) on every entry, one shard at a time under its read lock.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i <= mask_; ++i) {
      const Shard& s = shards_[i];
      wire::ReaderLock lock(s.lock);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  size_t shard_count() const noexcept { return mask_ + 1; }
  const SipKey& hash_key() const noexcept { return hasher_.key(); }

 private:
  struct Shard {
    mutable wire::SharedMutex lock;
    Map map QEL_GUARDED_BY(lock);
  };

  Shard& shard(const Key& k) { return shards_[(k.hash >> 32) & mask_]; }
  const Shard& shard(const Key& k) const { return shards_[(k.hash >> 32) & mask_]; }

  SipHasher hasher_;  // SipHash-1-3 under a key of this map's own
  size_t mask_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace qel::wire
