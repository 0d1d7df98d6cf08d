#include "src/adapter/qel/mesh/routing/link_table.hpp"

#include <algorithm>
#include <cstdint>

namespace qel::mesh {

LinkTable::LinkTable(const Clock& clock, uint64_t limit) : clock_(&clock), limit_(limit) {}

LinkTable::Key LinkTable::key_of(const NodeKey& from, const NodeKey& to) noexcept {
  Key k;
  std::copy(from.bytes().begin(), from.bytes().end(), k.begin());
  std::copy(to.bytes().begin(), to.bytes().end(), k.begin() + NodeKey::kLen);
  return k;
}

void LinkTable::upsert(const NodeKey& from, const NodeKey& to, uint64_t sample_us) {
  const Key k = key_of(from, to);
  const bool present = map_.with_read(k, [](const LinkEntry&) {});
  if (!present && count() >= limit_) return;
  const MonoTime now = clock_->now();
  map_.update(k, [&](LinkEntry* e, std::optional<LinkEntry>& insert) {
    if (e == nullptr) {
      insert.emplace(LinkEntry{now, from, to, sample_us, 1.0f});
      return true;
    }
    if (sample_us != 0) {
      uint64_t sum = e->latency_us + sample_us / 8;
      if (sum < e->latency_us) sum = UINT64_MAX;  // saturate rather than wrap
      e->latency_us = sum - e->latency_us / 8;
    }
    e->updated = now;
    return false;
  });
}

void LinkTable::remove_link(const NodeKey& from, const NodeKey& to) {
  const Key k = key_of(from, to);
  map_.with_write(k, [](auto& map, const auto& key) { return map.erase(key); });
}

size_t LinkTable::remove_older_than(MonoTime cutoff) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return kv.second.updated < cutoff; });
  });
  return removed;
}

std::optional<LinkEntry> LinkTable::get(const NodeKey& from, const NodeKey& to) const {
  return map_.get(key_of(from, to));
}

std::optional<uint64_t> LinkTable::latency(const NodeKey& from, const NodeKey& to) const {
  std::optional<uint64_t> out;
  map_.with_read(key_of(from, to), [&](const LinkEntry& e) { out = e.latency_us; });
  return out;
}

}  // namespace qel::mesh
