#include "src/adapter/qel/mesh/core/adjacency_table.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <vector>

namespace qel::mesh {

bool AdjacencyTable::record(uint64_t reporter, uint64_t neighbour, uint64_t sequence) {
  const uint64_t stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
  bool added = false;
  const bool newer = map_.update(reporter, [&](Reports* reports, std::optional<Reports>& insert) {
    if (reports == nullptr) reports = &insert.emplace();
    const auto [it, fresh] = reports->try_emplace(neighbour, AdjacencyEntry{sequence, stamp});
    if (fresh) {
      added = true;
      return true;
    }
    AdjacencyEntry& e = it->second;
    e.stamp = stamp;
    if (sequence <= e.sequence) return false;
    e.sequence = sequence;
    return true;
  });
  if (added && pairs_.fetch_add(1, std::memory_order_relaxed) + 1 > kTrimAbove) trim();
  return newer;
}

size_t AdjacencyTable::remove_reporter(uint64_t reporter) {
  size_t removed = 0;
  map_.with_write(reporter, [&](auto& map, const auto& key) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    removed = it->second.size();
    map.erase(it);
  });
  visited_.fetch_add(removed, std::memory_order_relaxed);
  pairs_.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

void AdjacencyTable::trim() {
  std::vector<uint64_t> stamps;
  stamps.reserve(size() + 64);
  map_.for_each([&](const auto&, const Reports& reports) {
    for (const auto& [neighbour, e] : reports) stamps.push_back(e.stamp);
  });
  if (stamps.size() <= kTrimAbove) return;  // another trim got there first
  // The lowest stamp that stays: the `kKeepAfterTrim` highest remain.
  const auto cut = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() - kKeepAfterTrim);
  std::nth_element(stamps.begin(), cut, stamps.end());
  const uint64_t lowest_kept = *cut;
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      removed += std::erase_if(it->second, [&](const auto& kv) { return kv.second.stamp < lowest_kept; });
      it = it->second.empty() ? shard.erase(it) : std::next(it);
    }
  });
  pairs_.fetch_sub(removed, std::memory_order_relaxed);
}

std::optional<AdjacencyEntry> AdjacencyTable::get(uint64_t reporter, uint64_t neighbour) const {
  std::optional<AdjacencyEntry> out;
  map_.with_read(reporter, [&](const Reports& reports) {
    if (const auto it = reports.find(neighbour); it != reports.end()) out = it->second;
  });
  return out;
}

ReportRateTable::Key ReportRateTable::key_of(uint64_t neighbour, std::optional<uint64_t> excluded) noexcept {
  Key k{};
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
    if (*last > now || now - *last < kGap) return false;
    *last = now;
    return true;
  });
  if (admitted && map_.size() > kPruneAbove) {
    map_.for_each_shard_write([&](auto& shard) {
      std::erase_if(shard, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kGap; });
    });
  }
  return admitted;
}

}  // namespace qel::mesh
