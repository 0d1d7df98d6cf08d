/*
 * Keeps the adjacency reports a node hears, bounded by trimming to the most recently stamped
 * pairs, and rate-limits the reports it sends. `record`, `remove_reporter` and `get` touch one
 * reporter's shard only. `trim` reads every stamp first, then erases shard by shard under each
 * shard's write lock. `admit` stamps a key under its shard and, once the table is past its size
 * threshold, prunes entries at least a second old.
 */
#include "src/adapter/qel/mesh/core/adjacency_table.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <vector>

namespace qel::mesh {

bool AdjacencyTable::record(uint64_t reporter, uint64_t neighbour, uint64_t sequence) {
  // `fetch_add` hands each recorded report its own stamp, so no two pairs share one.
  const uint64_t stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
  const bool newer = map_.with_write(reporter, [&](auto& shard, const auto& k) {
    auto outer = shard.find(k);
    if (outer == shard.end()) outer = shard.emplace(k, Pairs{}).first;
    // `try_emplace` leaves an existing pair untouched, so `fresh` alone decides between counting a
    // new pair and updating the stored one.
    const auto [it, fresh] = outer->second.try_emplace(neighbour, AdjacencyEntry{sequence, stamp});
    if (fresh) {
      count_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    AdjacencyEntry& e = it->second;
    // The stamp is refreshed even for a sequence that is not newer. Stored 5, report 5: the stamp
    // moves up for the trim, and `record` returns false.
    e.stamp = stamp;
    if (sequence <= e.sequence) return false;
    e.sequence = sequence;
    return true;
  });
  // `size()` is read after the lock is released, so several recorders may trim at once; `trim`
  // checks the count again.
  if (size() > kTrimAbove) trim();
  return newer;
}

size_t AdjacencyTable::remove_reporter(uint64_t reporter) {
  return map_.with_write(reporter, [&](auto& shard, const auto& k) -> size_t {
    const auto it = shard.find(k);
    if (it == shard.end()) return 0;
    const size_t removed = it->second.size();
    count_.fetch_sub(removed, std::memory_order_relaxed);
    visited_.fetch_add(removed, std::memory_order_relaxed);
    shard.erase(it);
    return removed;
  });
}

void AdjacencyTable::trim() {
  std::vector<uint64_t> stamps;
  stamps.reserve(size() + 64);
  map_.for_each([&](const auto&, const Pairs& pairs) {
    for (const auto& [neighbour, e] : pairs) stamps.push_back(e.stamp);
  });
  if (stamps.size() <= kTrimAbove) return;  // another trim got there first
  // The lowest stamp that stays: the `kKeepAfterTrim` highest remain.
  const auto cut = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() - kKeepAfterTrim);
  std::nth_element(stamps.begin(), cut, stamps.end());
  const uint64_t lowest_kept = *cut;
  map_.for_each_shard_write([&](auto& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      const size_t gone = std::erase_if(it->second, [&](const auto& kv) { return kv.second.stamp < lowest_kept; });
      if (gone != 0) count_.fetch_sub(gone, std::memory_order_relaxed);
      // A reporter left with no pairs is erased, so no empty `Pairs` lingers in the map.
      it = it->second.empty() ? shard.erase(it) : std::next(it);
    }
  });
}

std::optional<AdjacencyEntry> AdjacencyTable::get(uint64_t reporter, uint64_t neighbour) const {
  std::optional<AdjacencyEntry> out;
  map_.with_read(reporter, [&](const Pairs& pairs) {
    if (const auto it = pairs.find(neighbour); it != pairs.end()) out = it->second;
  });
  return out;
}

ReportRateTable::Key ReportRateTable::key_of(uint64_t neighbour, std::optional<uint64_t> excluded) noexcept {
  Key k{};
  // Byte layout: the neighbour in bytes 0-7, the flag in byte 8, the excluded node in bytes 9-16.
  // The flag separates "no exclusion" from excluded node 0.
  wire::store_le(k.data(), neighbour);
  k[8] = excluded ? 1 : 0;
  wire::store_le(k.data() + 9, excluded.value_or(0));
  return k;
}

bool ReportRateTable::admit(uint64_t neighbour, std::optional<uint64_t> excluded, MonoTime now) {
  const bool admitted = map_.update(key_of(neighbour, excluded), [&](MonoTime* last, std::optional<MonoTime>& insert) {
    if (last == nullptr) {
      insert.emplace(now);
      return true;
    }
    // A stamp later than `now` refuses the report instead of letting `now - *last` go negative.
    if (*last > now || now - *last < kGap) return false;
    *last = now;
    return true;
  });
  if (!admitted || map_.size() <= kPruneAbove) return admitted;
  const int64_t now_ns = now.time_since_epoch().count();
  const int64_t last = last_prune_ns_.load(std::memory_order_relaxed);
  // `INT64_MIN` means the table was never pruned. Example: last prune at 5 s and a threshold of
  // 2,048 with 1,500 entries: at 5.4 s there is no prune; at 6 s there is.
  const bool second_passed = last == INT64_MIN || (now_ns > last && now_ns - last >= kGap.count());
  if (second_passed || map_.size() > prune_above_.load(std::memory_order_relaxed)) {
    uint64_t visited = 0;
    map_.for_each_shard_write([&](auto& shard) {
      visited += shard.size();
      // This uses the same age test as `admit`, so a prune never changes what `admit` answers.
      std::erase_if(shard, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kGap; });
    });
    pruned_visits_.fetch_add(visited, std::memory_order_relaxed);
    // Example: 700 survivors give a threshold of max(1,024, 1,400) = 1,400 before the next
    // out-of-turn prune.
    prune_above_.store(std::max(kPruneAbove, 2 * map_.size()), std::memory_order_relaxed);
    last_prune_ns_.store(now_ns, std::memory_order_relaxed);
  }
  return admitted;
}

}  // namespace qel::mesh
