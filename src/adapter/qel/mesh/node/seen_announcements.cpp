#include "src/adapter/qel/mesh/node/seen_announcements.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/crypto/random.hpp"

#include <algorithm>
#include <optional>

namespace qel::mesh {

SeenAnnouncements::Key SeenAnnouncements::key_of(uint64_t node_id, uint64_t version, bool direct) {
  Key k{};
  wire::store_le<uint64_t>(k.data(), node_id);
  wire::store_le<uint64_t>(k.data() + 8, version);
  k[16] = direct ? 1 : 0;
  return k;
}

SeenAnnouncements::SeenAnnouncements() {
  wire::random_bytes_or_fatal(digest_key_, "seen announcements digest key: {}");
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

SeenAnnouncements::Digest SeenAnnouncements::digest_of(std::span<const uint8_t> bytes) const {
  const wire::Blake3Digest full = wire::blake3_keyed(digest_key_, bytes);
  Digest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

void SeenAnnouncements::remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct) {
  bytes_.insert_or_assign(digest, key_of(node_id, version, direct));
}

bool SeenAnnouncements::contains_bytes(const Digest& digest) const {
  if (bytes_.size() == 0) return false;
  const std::optional<Key> key = bytes_.get(digest);
  return key && map_.get(*key).has_value();
}

size_t SeenAnnouncements::remove_expired(MonoTime now) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return now - kv.second >= kSeenAnnouncementLifetime; });
  });
  bytes_.for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& kv) { return !map_.get(kv.second).has_value(); });
  });
  return removed;
}

}  // namespace qel::mesh
