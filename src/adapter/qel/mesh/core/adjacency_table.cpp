#include "src/adapter/qel/mesh/core/adjacency_table.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <vector>

namespace qel::mesh {

AdjacencyTable::Key AdjacencyTable::key_of(uint64_t reporter, uint64_t neighbour) noexcept {
  Key k{};
  wire::store_le(k.data(), reporter);
  wire::store_le(k.data() + 8, neighbour);
  return k;
}

uint64_t AdjacencyTable::reporter_of(const Key& key) noexcept { return wire::load_le<uint64_t>(key.data()); }

bool AdjacencyTable::record(uint64_t reporter, uint64_t neighbour, uint64_t sequence) {
  const uint64_t stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
  const bool newer = map_.update(key_of(reporter, neighbour),
                                 [&](AdjacencyEntry* e, std::optional<AdjacencyEntry>& insert) {
                                   if (e == nullptr) {
                                     insert.emplace(AdjacencyEntry{sequence, stamp});
                                     return true;
                                   }
                                   e->stamp = stamp;
                                   if (sequence <= e->sequence) return false;
                                   e->sequence = sequence;
                                   return true;
                                 });
  if (map_.size() > kTrimAbove) trim();
  return newer;
}

void AdjacencyTable::trim() {
  std::vector<uint64_t> stamps;
  stamps.reserve(map_.size() + 64);
  map_.for_each([&](const auto&, const AdjacencyEntry& e) { stamps.push_back(e.stamp); });
  if (stamps.size() <= kTrimAbove) return;  // another trim got there first
  // The lowest stamp that stays: the `kKeepAfterTrim` highest remain.
  const auto cut = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() - kKeepAfterTrim);
  std::nth_element(stamps.begin(), cut, stamps.end());
  const uint64_t lowest_kept = *cut;
  map_.for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& kv) { return kv.second.stamp < lowest_kept; });
  });
}

std::optional<AdjacencyEntry> AdjacencyTable::get(uint64_t reporter, uint64_t neighbour) const {
  return map_.get(key_of(reporter, neighbour));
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
