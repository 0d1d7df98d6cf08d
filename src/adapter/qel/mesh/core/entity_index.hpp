#pragma once
// Which node currently serves each bound entity key: a snapshot rebuilt whenever a session or an
// identity binding changes, stamped with a generation that only grows.
//
// Readers load the snapshot (`snapshot()`) without locking and keep it as long as they like.
// Writers call `rebuild` or `refresh` while holding `rebuild_lock()`; two never interleave. After
// releasing the rebuild lock the caller purges the record index with the returned generation
// (u64::MAX when invalid). Lock order: the rebuild lock comes before a session installation's
// install stripes and shard locks, and is never held together with the record index's mutex.
//
// `rebuild` reads every binding; `refresh` reads only the bindings and sessions of the nodes it is
// given (those whose session or binding just changed) and recomputes the entries of the entity
// keys they are or were bound to, so a change costs the same however many entities are indexed.
// Both give the same snapshot for the same tables: an entity key bound to several nodes is served
// by the one with the highest node id that has a session of its own. A change that no refresh is
// told of shows at the next `rebuild`, or at the next refresh that names its node.
//
// The generation is exhausted at u64::MAX: a rebuild or refresh at u64::MAX - 1 stores u64::MAX
// and reports invalid, and every later one reports invalid without building anything.

#include "src/adapter/qel/mesh/core/row_key.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::mesh {

struct EntityIndexEntry {
  uint64_t direct = 0;  // 1: the session's route is direct; 0: relayed
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  friend bool operator==(const EntityIndexEntry&, const EntityIndexEntry&) = default;
};

// The entries of one snapshot, from entity key to entry: a two-level table of buckets chosen by a
// keyed hash of the key (a peer that picks its keys cannot aim them at one bucket). A copy that
// changes one entry (`with`) copies only the path to its bucket, two arrays of 64 handles and the
// few entries of that bucket, and shares everything else with the original, which stays as it
// was. Immutable; safe to read from any thread.
class EntityEntries {
 public:
  static constexpr size_t kFanout = 64;

  EntityEntries() = default;
  explicit EntityEntries(const wire::SipHasher& hasher) : hasher_(hasher) {}

  std::optional<EntityIndexEntry> find(const Key32& entity) const;
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // A copy with `entity` mapped to `entry`, or without it when `entry` is empty. `copied`, when
  // given, grows by the entries the copy had to copy.
  EntityEntries with(const Key32& entity, const std::optional<EntityIndexEntry>& entry,
                     uint64_t* copied = nullptr) const;

  // The same entries from `pairs` at once (a later pair with a key replaces an earlier one).
  static EntityEntries built(const wire::SipHasher& hasher, const std::vector<std::pair<Key32, EntityIndexEntry>>& pairs);

  const wire::SipHasher& hasher() const noexcept { return hasher_; }

  // Every entry, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    if (!root_) return;
    for (const auto& leaf : *root_) {
      if (!leaf) continue;
      for (const auto& bucket : *leaf) {
        if (!bucket) continue;
        for (const auto& [key, entry] : *bucket) f(key, entry);
      }
    }
  }

 private:
  using Bucket = std::vector<std::pair<Key32, EntityIndexEntry>>;
  using Leaf = std::array<std::shared_ptr<const Bucket>, kFanout>;
  using Root = std::array<std::shared_ptr<const Leaf>, kFanout>;

  std::pair<size_t, size_t> slot(const Key32& entity) const;

  wire::SipHasher hasher_;
  std::shared_ptr<const Root> root_;  // null while empty
  size_t size_ = 0;
};

struct EntitySnapshot {
  uint64_t generation = 0;
  EntityEntries entries;

  std::optional<EntityIndexEntry> lookup(const Key32& entity) const { return entries.find(entity); }
};

// What a rebuild reads: the node's bindings (node id -> bound entity key) and sessions.
class EntitySources {
 public:
  struct Session {
    uint64_t node_id = 0;
    uint64_t session_id = 0;
    bool direct = true;
    friend bool operator==(const Session&, const Session&) = default;
  };
  virtual ~EntitySources() = default;
  // Every (node id, entity key) binding, copied out.
  virtual std::vector<std::pair<uint64_t, Key32>> bindings() const = 0;
  virtual std::optional<Key32> binding_of(uint64_t node_id) const = 0;
  virtual std::optional<Session> session_of(uint64_t node_id) const = 0;
};

class EntityIndex {
 public:
  struct RebuildResult {
    bool valid = false;
    uint64_t generation = 0;  // meaningful only when valid
  };

  EntityIndex();

  std::mutex& rebuild_lock() { return rebuild_lock_; }
  // From every binding. The caller holds `rebuild_lock()`.
  RebuildResult rebuild(const EntitySources& sources);
  // From what `nodes` (whose sessions or bindings changed) are bound to now and were bound to at
  // the last rebuild or refresh that read them; every other entry stays as it is. The caller holds
  // `rebuild_lock()`.
  RebuildResult refresh(const EntitySources& sources, std::span<const uint64_t> nodes);

  std::shared_ptr<const EntitySnapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }
  uint64_t generation() const { return generation_->load(std::memory_order_acquire); }
  // The shared generation cell, for readers that compare a snapshot against it later.
  std::shared_ptr<const std::atomic<uint64_t>> generation_cell() const { return generation_; }

  // The nodes whose binding the index holds as it last read them (by a rebuild, or a refresh that
  // named them). Takes the rebuild lock.
  size_t bound_nodes() {
    std::lock_guard lock(rebuild_lock_);
    return bound_.size();
  }

  // Bindings and sessions read, and snapshot entries copied, by every rebuild and refresh so far:
  // what a change costs, counted.
  uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }

  // Test seam: puts the generation at `value`.
  void set_generation_for_testing(uint64_t value) { generation_->store(value, std::memory_order_release); }

 private:
  // The generation the next snapshot takes, or nothing (and the generation exhausted) when no
  // snapshot may be built.
  std::optional<uint64_t> next_generation();
  void publish(EntityEntries entries, uint64_t generation);
  // The entry `entity` gets from the nodes bound to it: the highest node id with a session of its
  // own, read twice so that a pair that moved meanwhile is left out. The caller holds the lock.
  std::optional<EntityIndexEntry> served(const EntitySources& sources, const Key32& entity);
  void forget_binding(uint64_t node, const Key32& entity);

  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::atomic<std::shared_ptr<const EntitySnapshot>> snapshot_;
  std::mutex rebuild_lock_;
  std::atomic<uint64_t> visited_{0};
  // What the index last read of the bindings, under the rebuild lock: each node's entity key, and
  // the nodes bound to each key (one, unless two node ids were bound to one key).
  std::unordered_map<uint64_t, Key32, wire::SipHasher> bound_;
  std::unordered_map<Key32, std::vector<uint64_t>, wire::SipHasher> nodes_of_;
};

}  // namespace qel::mesh
