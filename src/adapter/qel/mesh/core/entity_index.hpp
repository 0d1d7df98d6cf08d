#pragma once
// Which node currently serves each bound entity key: a snapshot rebuilt whenever a session or an
// identity binding changes, stamped with a generation that only grows.
//
// Readers load the snapshot (`snapshot()`) without locking and keep it as long as they like.
// Writers call `rebuild` while holding `rebuild_lock()`; two rebuilds never interleave. After
// releasing the rebuild lock the caller purges the record index with the returned generation
// (u64::MAX when invalid). Lock order: the rebuild lock comes before a session installation's
// install stripes and shard locks, and is never held together with the record index's mutex.
//
// The generation is exhausted at u64::MAX: a rebuild at u64::MAX - 1 stores u64::MAX and reports
// invalid, and every later rebuild reports invalid without building anything.

#include "src/adapter/qel/mesh/core/row_key.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qel::mesh {

struct EntityIndexEntry {
  uint64_t direct = 0;  // 1: the session's route is direct; 0: relayed
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  friend bool operator==(const EntityIndexEntry&, const EntityIndexEntry&) = default;
};

struct EntitySnapshot {
  uint64_t generation = 0;
  std::map<Key32, EntityIndexEntry> entries;

  std::optional<EntityIndexEntry> lookup(const Key32& entity) const {
    auto it = entries.find(entity);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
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
  // The caller holds `rebuild_lock()`.
  RebuildResult rebuild(const EntitySources& sources);

  std::shared_ptr<const EntitySnapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }
  uint64_t generation() const { return generation_->load(std::memory_order_acquire); }
  // The shared generation cell, for readers that compare a snapshot against it later.
  std::shared_ptr<const std::atomic<uint64_t>> generation_cell() const { return generation_; }

  // Test seam: puts the generation at `value`.
  void set_generation_for_testing(uint64_t value) { generation_->store(value, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::atomic<std::shared_ptr<const EntitySnapshot>> snapshot_;
  std::mutex rebuild_lock_;
};

}  // namespace qel::mesh
