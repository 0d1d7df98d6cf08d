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

bool SeenAnnouncements::counts(const Key& key, const Stamp& entry) const {
  if (forgotten_.size() == 0) return true;
  const std::optional<Stamp> forgot = forgotten_.get(wire::load_le<uint64_t>(key.data()));
  return !forgot || entry.mark > forgot->mark;
}

std::optional<SeenAnnouncements::Stamp> SeenAnnouncements::live(const Key& key) const {
  std::optional<Stamp> held = map_.get(key);
  if (held && !counts(key, *held)) held.reset();
  return held;
}

bool SeenAnnouncements::insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at) {
  const Key key = key_of(node_id, version, direct);
  const Stamp stamp{at, marks_.load(std::memory_order_acquire)};
  return map_.update(key, [&](Stamp* held, std::optional<Stamp>& insert) {
    if (held && counts(key, *held)) return false;
    if (held) {
      *held = stamp;  // an entry of a forgotten run: taken anew
      return true;
    }
    insert = stamp;
    return true;
  });
}

bool SeenAnnouncements::contains(uint64_t node_id, uint64_t version, bool direct) const {
  return live(key_of(node_id, version, direct)).has_value();
}

void SeenAnnouncements::forget_node(uint64_t node_id, MonoTime at) {
  // Entries made before this call carry a mark not above `mark`; later ones carry a higher one.
  const uint64_t mark = marks_.fetch_add(1, std::memory_order_acq_rel);
  forgotten_.insert_or_assign(node_id, Stamp{at, mark});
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
  return key && live(*key).has_value();
}

size_t SeenAnnouncements::remove_expired(MonoTime now) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return now - kv.second.at >= kSeenAnnouncementLifetime; });
  });
  bytes_.for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& kv) { return !live(kv.second).has_value(); });
  });
  // A forgetting outweighs only entries made before it, which have left by now.
  forgotten_.for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& kv) { return now - kv.second.at >= kSeenAnnouncementLifetime; });
  });
  return removed;
}

}  // namespace qel::mesh
