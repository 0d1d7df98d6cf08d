#include "src/adapter/qel/mesh/node/seen_announcements.hpp"

#include "wire/src/crypto/blake3.hpp"
#include "wire/src/crypto/random.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace qel::mesh {

SeenAnnouncements::SeenAnnouncements() {
  wire::random_bytes_or_fatal(digest_key_, "seen announcements digest key: {}");
}

bool SeenAnnouncements::holds(const Entry& e) const {
  bool held = false;
  map_.with_read(e.node_id, [&](const NodeEntries& entries) { held = entries.contains(e.version); });
  return held;
}

bool SeenAnnouncements::insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at) {
  // The count moves under the shard's lock, so a forgetting never takes off what is not yet on.
  return map_.update(node_id, [&](NodeEntries* held, std::optional<NodeEntries>& insert) {
    if (held && !held->emplace(Version{version, direct}, at).second) return false;
    if (!held) insert.emplace().emplace(Version{version, direct}, at);
    entries_.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
}

bool SeenAnnouncements::contains(uint64_t node_id, uint64_t version, bool direct) const {
  return holds(Entry{node_id, Version{version, direct}});
}

size_t SeenAnnouncements::forget_node(uint64_t node_id) {
  const size_t removed = map_.with_write(node_id, [&](auto& map, const auto& key) -> size_t {
    const auto it = map.find(key);
    if (it == map.end()) return 0;
    const size_t n = it->second.size();
    map.erase(it);
    entries_.fetch_sub(n, std::memory_order_relaxed);
    return n;
  });
  return removed;
}

SeenAnnouncements::Digest SeenAnnouncements::digest_of(std::span<const uint8_t> bytes) const {
  const wire::Blake3Digest full = wire::blake3_keyed(digest_key_, bytes);
  Digest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

void SeenAnnouncements::remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct) {
  bytes_.insert_or_assign(digest, Entry{node_id, Version{version, direct}});
}

bool SeenAnnouncements::contains_bytes(const Digest& digest) const {
  if (bytes_.size() == 0) return false;
  const std::optional<Entry> entry = bytes_.get(digest);
  return entry && holds(*entry);
}

size_t SeenAnnouncements::remove_expired(MonoTime now) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    size_t here = 0;
    for (auto it = shard.begin(); it != shard.end();) {
      here += std::erase_if(it->second, [&](const auto& kv) { return now - kv.second >= kSeenAnnouncementLifetime; });
      it = it->second.empty() ? shard.erase(it) : std::next(it);
    }
    entries_.fetch_sub(here, std::memory_order_relaxed);
    removed += here;
  });
  bytes_.for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& kv) { return !holds(kv.second); });
  });
  return removed;
}

}  // namespace qel::mesh
