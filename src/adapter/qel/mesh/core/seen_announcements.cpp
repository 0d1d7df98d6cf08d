/*
 * Implements the seen-announcement set over a sharded map, keyed by a fixed 17-byte packing of the
 * node id, the version and the direct flag. Insert adds an entry only when it is absent, and the
 * sweep drops entries by age.
 */
#include "src/adapter/qel/mesh/core/seen_announcements.hpp"

#include "wire/src/codec/fixed.hpp"

#include <optional>

namespace qel::mesh {

// Both numbers are stored little-endian at fixed offsets, so a given triple always packs to the
// same key. A direct copy and a relayed copy of one announcement are separate entries.
SeenAnnouncements::Key SeenAnnouncements::key_of(uint64_t node_id, uint64_t version, bool direct) {
  Key k{};
  wire::store_le<uint64_t>(k.data(), node_id);
  wire::store_le<uint64_t>(k.data() + 8, version);
  k[16] = direct ? 1 : 0;
  return k;
}

bool SeenAnnouncements::insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at) {
  return map_.update(key_of(node_id, version, direct), [&](MonoTime* held, std::optional<MonoTime>& insert) {
    if (held) return false;
    insert = at;
    return true;
  });
}

bool SeenAnnouncements::contains(uint64_t node_id, uint64_t version, bool direct) const {
  return map_.get(key_of(node_id, version, direct)).has_value();
}

size_t SeenAnnouncements::remove_expired(MonoTime now) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    // The test is >=, so an entry first seen at t = 0 is removed by a sweep at exactly 600 s.
    removed += std::erase_if(shard, [&](const auto& kv) { return now - kv.second >= kSeenAnnouncementLifetime; });
  });
  return removed;
}

}  // namespace qel::mesh
