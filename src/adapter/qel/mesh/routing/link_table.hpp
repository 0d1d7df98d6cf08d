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
// Edges are kept by the node they lead to: the edges into one node sit together, so a search can
// walk back from a node over exactly the edges that reach it (`for_each_into`) without meeting
// the edges that leave any other node.
//
// Thread-safe: a sharded map with a reader/writer lock per shard, keyed by the node an edge leads
// to, so every edge into one node is under one lock; no operation holds two shard locks. The
// count changes under the lock of the shard that gained or lost the edge, so it never runs below
// zero or above the edges present. The clock must outlive the table.

#include "src/adapter/qel/mesh/routing/node_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>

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
    return remove_if([&](const LinkEntry& e) { return gone(e.from) || gone(e.to); });
  }

  std::optional<LinkEntry> get(const NodeKey& from, const NodeKey& to) const;
  // The edge's latency, or nothing when the edge does not exist.
  std::optional<uint64_t> latency(const NodeKey& from, const NodeKey& to) const;

  uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  uint64_t limit() const noexcept { return limit_; }

  // Calls f(const LinkEntry&) for every edge, one shard at a time under its read lock; f must not
  // call back into the table.
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each([&](const auto&, const InEdges& in) {
      for (const auto& [from, e] : in) f(e);
    });
  }
  // Calls f(const LinkEntry&) for every edge into `to`, under the read lock of `to`'s shard; f must
  // not call back into the table. Returns how many edges it was called for.
  template <typename F>
  size_t for_each_into(const NodeKey& to, F&& f) const {
    size_t visited = 0;
    map_.with_read(to, [&](const InEdges& in) {
      for (const auto& [from, e] : in) {
        ++visited;
        f(e);
      }
    });
    return visited;
  }

 private:
  // The edges into one node, by the node they come from.
  using InEdges = std::unordered_map<NodeKey, LinkEntry, wire::SipHasher>;

  // Removes every edge `drop(entry)` names, one shard at a time; returns how many went.
  template <typename Pred>
  size_t remove_if(Pred&& drop) {
    size_t removed = 0;
    map_.for_each_shard_write([&](auto& shard) {
      for (auto it = shard.begin(); it != shard.end();) {
        InEdges& in = it->second;
        const size_t gone = std::erase_if(in, [&](const auto& kv) { return drop(kv.second); });
        if (gone != 0) count_.fetch_sub(gone, std::memory_order_relaxed);
        removed += gone;
        it = in.empty() ? shard.erase(it) : std::next(it);
      }
    });
    return removed;
  }

  const Clock* clock_;
  uint64_t limit_;
  wire::ShardedMap<NodeKey, InEdges> map_;  // to -> the edges into it
  std::atomic<uint64_t> count_{0};
};

}  // namespace qel::mesh
