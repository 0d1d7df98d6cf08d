#pragma once
// Directed edges between nodes as route records reveal them: an edge (A, B) says that A forwards
// B's route records. Each edge keeps a smoothed latency in microseconds (0: never measured), the
// instant it was last upserted and a weight.
//
// The table holds at most `limit` edges: an upsert of a new edge into a full table is dropped
// while existing edges still refresh. The limit check and the insertion are separate steps, so
// concurrent inserters may pass the limit by their number. Links learned from records of nodes
// that left would fill the table for good, so the owner ages them (`remove_older_than`, from the
// route table's sweep) and drops a departed node's edges (`remove_node`).
//
// Thread-safe: a sharded map with a reader/writer lock per shard; no operation holds two shard
// locks. The count is the map's size, which changes under the lock of the shard that gained or
// lost the edge, so it never runs below zero or above the edges present. The clock must outlive
// the table.

#include "src/adapter/qel/mesh/routing/node_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace qel::mesh {

struct LinkEntry {
  MonoTime updated;
  NodeKey from;
  NodeKey to;
  uint64_t latency_us = 0;  // smoothed; 0: never measured
  float weight = 1.0f;
};

// A directed edge as a search names it.
struct LinkEdge {
  NodeKey from;
  NodeKey to;
  friend bool operator==(const LinkEdge&, const LinkEdge&) = default;
};

class LinkTable {
 public:
  static constexpr uint64_t kDefaultLimit = 40'000;

  LinkTable(const Clock& clock, uint64_t limit = kDefaultLimit);
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Inserts the edge with latency `sample_us`, or refreshes it: a non-zero sample moves the
  // latency by 1/8 of the difference (latency + sample/8 - latency/8); `updated` becomes now.
  void upsert(const NodeKey& from, const NodeKey& to, uint64_t sample_us);
  void remove_link(const NodeKey& from, const NodeKey& to);
  // Removes every edge not upserted since `cutoff`; returns how many went.
  size_t remove_older_than(MonoTime cutoff);
  // Removes every edge from or to `node`; returns how many went.
  size_t remove_node(const NodeKey& node) {
    return remove_nodes([&](const NodeKey& k) { return k == node; });
  }
  // Removes every edge from or to a node that `gone(key)` names, in one walk; returns how many went.
  template <typename Pred>
  size_t remove_nodes(Pred&& gone) {
    size_t removed = 0;
    map_.for_each_shard_write([&](auto& shard) {
      if (shard.empty()) return;
      removed += std::erase_if(shard, [&](const auto& kv) { return gone(kv.second.from) || gone(kv.second.to); });
    });
    return removed;
  }

  std::optional<LinkEntry> get(const NodeKey& from, const NodeKey& to) const;
  // The edge's latency, or nothing when the edge does not exist.
  std::optional<uint64_t> latency(const NodeKey& from, const NodeKey& to) const;

  uint64_t count() const noexcept { return map_.size(); }
  uint64_t limit() const noexcept { return limit_; }

  // Calls f(const LinkEntry&) for every edge, one shard at a time under its read lock; f must not
  // call back into the table.
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each([&](const auto&, const LinkEntry& e) { f(e); });
  }

 private:
  using Key = std::array<uint8_t, 2 * NodeKey::kLen>;
  static Key key_of(const NodeKey& from, const NodeKey& to) noexcept;

  const Clock* clock_;
  uint64_t limit_;
  wire::ShardedMap<Key, LinkEntry> map_;
};

}  // namespace qel::mesh
