/*
 * Implements the link table's per-edge operations over a sharded map from each destination node to
 * its in-edges. `upsert` checks for the edge under a read lock, applies the limit, then inserts or
 * smooths under the write lock. `remove_link` drops one edge, plus the in-edge map when it
 * empties. The lookups take one read lock on the destination's shard and copy the result out.
 */
#include "src/adapter/qel/mesh/routing/link_table.hpp"

#include <cstdint>

namespace qel::mesh {

LinkTable::LinkTable(const Clock& clock, uint64_t limit) : clock_(&clock), limit_(limit) {}

void LinkTable::upsert(const NodeKey& from, const NodeKey& to, uint64_t sample_us) {
  bool present = false;
  map_.with_read(to, [&](const InEdges& in) { present = in.contains(from); });
  // A missing edge into a full table is dropped, while an existing edge still refreshes. If the
  // edge appears between the two locks, `try_emplace` below finds it and refreshes it instead.
  if (!present && count() >= limit_) return;
  const MonoTime now = clock_->now();
  map_.with_write(to, [&](auto& shard, const auto& k) {
    auto outer = shard.find(k);
    if (outer == shard.end()) outer = shard.emplace(k, InEdges{}).first;
    InEdges& in = outer->second;
    // A new edge starts with the raw sample as its latency and weight 1, and it raises the count
    // under this shard's lock.
    const auto [it, fresh] = in.try_emplace(from, LinkEntry{now, from, to, sample_us, 1.0f});
    if (fresh) {
      count_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    LinkEntry& e = it->second;
    // A zero sample counts as no measurement and leaves the latency alone. Example: latency 800
    // and sample 1600 give 800 + 200 = 1000, minus 100, so 900.
    if (sample_us != 0) {
      uint64_t sum = e.latency_us + sample_us / 8;
      if (sum < e.latency_us) sum = UINT64_MAX;  // saturate rather than wrap
      e.latency_us = sum - e.latency_us / 8;
    }
    e.updated = now;
  });
}

void LinkTable::remove_link(const NodeKey& from, const NodeKey& to) {
  map_.with_write(to, [&](auto& shard, const auto& k) {
    const auto outer = shard.find(k);
    if (outer == shard.end()) return;
    if (outer->second.erase(from) != 0) count_.fetch_sub(1, std::memory_order_relaxed);
    // An emptied in-edge map is erased, so the shard keeps only nodes that still have edges into
    // them.
    if (outer->second.empty()) shard.erase(outer);
  });
}

size_t LinkTable::remove_older_than(MonoTime cutoff) {
  return remove_if([&](const LinkEntry& e) { return e.updated < cutoff; });
}

std::optional<LinkEntry> LinkTable::get(const NodeKey& from, const NodeKey& to) const {
  std::optional<LinkEntry> out;
  map_.with_read(to, [&](const InEdges& in) {
    // Copies the entry out, so the caller uses it after the read lock is dropped.
    if (const auto it = in.find(from); it != in.end()) out = it->second;
  });
  return out;
}

std::optional<uint64_t> LinkTable::latency(const NodeKey& from, const NodeKey& to) const {
  std::optional<uint64_t> out;
  map_.with_read(to, [&](const InEdges& in) {
    if (const auto it = in.find(from); it != in.end()) out = it->second.latency_us;
  });
  return out;
}

}  // namespace qel::mesh
