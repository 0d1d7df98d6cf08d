/*
 * Keeps a bounded, expiring table of seen announcements. Each node id maps to its (version,
 * direct) entries in a sharded map, and an ordered set of (instant, node id, version, direct)
 * tuples gives the age order for eviction and expiry. A second sharded map sends a keyed digest of
 * a copy's bytes back to its entry. Every public change takes `change_` first, then one shard
 * write lock at a time, while `holds`, `lookup` and `contains_bytes` read the shards without it.
 * `remove_entry` drops an entry and then its digest, and its callers erase the age tuple
 * themselves.
 */
#include "src/adapter/qel/mesh/node/seen_announcements.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/crypto/random.hpp"

#include <algorithm>
#include <vector>

namespace qel::mesh {

// A zero capacity is a bug, because the eviction loop in `insert` would then remove every entry it
// adds. The digest key is drawn once here, so a digest is only meaningful within this table.
SeenAnnouncements::SeenAnnouncements(size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) bug("seen announcements built with no room");
  wire::random_bytes_or_fatal(digest_key_, "seen announcements digest key: {}");
}

bool SeenAnnouncements::holds(const Entry& e) const {
  bool held = false;
  map_.with_read(e.node_id, [&](const NodeEntries& entries) { held = entries.contains(e.version); });
  return held;
}

void SeenAnnouncements::drop_digest(const Digest& digest, const Entry& e) {
  bytes_.with_write(digest, [&](auto& map, const auto& key) {
    // Erases only while the digest still stands for `e`, because `remember_bytes` may since have
    // pointed the same digest at another entry, and that mapping must survive.
    if (const auto it = map.find(key); it != map.end() && it->second == e) map.erase(it);
  });
}

void SeenAnnouncements::remove_entry(uint64_t node_id, const Version& version) {
  // The digest is taken out under the shard write lock and dropped only after that lock is
  // released, so at most one shard lock is held at a time. A node left with no entries is erased,
  // which keeps every map value non-empty.
  const std::optional<Digest> digest = map_.with_write(node_id, [&](auto& map, const auto& key) {
    std::optional<Digest> out;
    const auto node = map.find(key);
    if (node == map.end()) return out;
    const auto it = node->second.find(version);
    if (it == node->second.end()) return out;
    out = it->second.digest;
    node->second.erase(it);
    if (node->second.empty()) map.erase(node);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    return out;
  });
  if (digest) drop_digest(*digest, Entry{node_id, version});
}

bool SeenAnnouncements::insert(uint64_t node_id, uint64_t version, bool direct, MonoTime at) {
  wire::MutexLock lock(change_);
  // A duplicate changes neither the map nor the counter and keeps its first instant. A node's
  // first entry creates its entry map holding that one version. Example: insert(7, 3, true, t)
  // twice returns true, then false.
  const bool added = map_.update(node_id, [&](NodeEntries* held, std::optional<NodeEntries>& insert) {
    if (held && !held->emplace(Version{version, direct}, Held{at, std::nullopt}).second) return false;
    if (!held) insert.emplace().emplace(Version{version, direct}, Held{at, std::nullopt});
    entries_.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  if (!added) return false;
  // Eviction pops the smallest tuple, which is the earliest instant, with ties broken by node id,
  // version and direct. That can be the entry just added when `at` is older than every other.
  by_age_.emplace(at, node_id, version, direct);
  while (by_age_.size() > capacity_) {
    const auto [oldest_at, node, oldest_version, oldest_direct] = *by_age_.begin();
    by_age_.erase(by_age_.begin());
    remove_entry(node, Version{oldest_version, oldest_direct});
  }
  return true;
}

bool SeenAnnouncements::contains(uint64_t node_id, uint64_t version, bool direct) const {
  return holds(Entry{node_id, Version{version, direct}});
}

SeenAnnouncements::Seen SeenAnnouncements::lookup(uint64_t node_id, uint64_t version, bool direct) const {
  Seen out = Seen::No;
  map_.with_read(node_id, [&](const NodeEntries& entries) {
    const auto it = entries.find(Version{version, direct});
    // An entry reads as Indexed until `flag` clears it, since `Held::indexed` starts true.
    if (it != entries.end()) out = it->second.indexed ? Seen::Indexed : Seen::NotIndexed;
  });
  return out;
}

void SeenAnnouncements::flag(const Entry& e, bool indexed) {
  map_.with_write(e.node_id, [&](auto& map, const auto& key) {
    const auto node = map.find(key);
    if (node == map.end()) return;
    const auto it = node->second.find(e.version);
    if (it != node->second.end()) it->second.indexed = indexed;
  });
}

void SeenAnnouncements::set_indexed(uint64_t node_id, uint64_t version, bool direct, bool indexed) {
  wire::MutexLock lock(change_);
  flag(Entry{node_id, Version{version, direct}}, indexed);
}

void SeenAnnouncements::unindex(uint64_t node_id, uint64_t version) {
  wire::MutexLock lock(change_);
  flag(Entry{node_id, Version{version, true}}, false);
  flag(Entry{node_id, Version{version, false}}, false);
}

size_t SeenAnnouncements::forget_node(uint64_t node_id) {
  wire::MutexLock lock(change_);
  // Takes the node's whole entry map out in one shard write and lowers the counter by its size.
  // Each age tuple is then rebuilt from the stored instant so that it matches the one `insert`
  // added.
  std::optional<NodeEntries> gone = map_.with_write(node_id, [&](auto& map, const auto& key) {
    std::optional<NodeEntries> out;
    const auto it = map.find(key);
    if (it == map.end()) return out;
    out = std::move(it->second);
    map.erase(it);
    entries_.fetch_sub(out->size(), std::memory_order_relaxed);
    return out;
  });
  if (!gone) return 0;
  for (const auto& [version, held] : *gone) {
    by_age_.erase(Aged{held.at, node_id, version.first, version.second});
    if (held.digest) drop_digest(*held.digest, Entry{node_id, version});
  }
  return gone->size();
}

SeenAnnouncements::Digest SeenAnnouncements::digest_of(std::span<const uint8_t> bytes) const {
  const wire::Blake3Digest full = wire::blake3_keyed(digest_key_, bytes);
  Digest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

void SeenAnnouncements::remember_bytes(const Digest& digest, uint64_t node_id, uint64_t version, bool direct) {
  wire::MutexLock lock(change_);
  const Entry entry{node_id, Version{version, direct}};
  bool held = false;
  std::optional<Digest> replaced;
  // Records the digest only on a held entry. A differing earlier digest is kept in `replaced` and
  // dropped after the shard lock is released.
  map_.with_write(node_id, [&](auto& map, const auto& key) {
    const auto node = map.find(key);
    if (node == map.end()) return;
    const auto it = node->second.find(entry.version);
    if (it == node->second.end()) return;
    held = true;
    if (it->second.digest != digest) replaced = it->second.digest;
    it->second.digest = digest;
  });
  if (!held) return;
  if (replaced) drop_digest(*replaced, entry);
  // With `insert_or_assign`, the latest entry claims a digest shared by several copies, and
  // `drop_digest` then no longer erases it for the earlier entry.
  bytes_.insert_or_assign(digest, entry);
}

bool SeenAnnouncements::contains_bytes(const Digest& digest) const {
  // Cheap exit on an empty table. Otherwise a digest counts only when its entry is still held and
  // marked indexed.
  if (bytes_.size() == 0) return false;
  const std::optional<Entry> entry = bytes_.get(digest);
  return entry && lookup(entry->node_id, entry->version.first, entry->version.second) == Seen::Indexed;
}

size_t SeenAnnouncements::remove_expired(MonoTime now) {
  wire::MutexLock lock(change_);
  size_t removed = 0;
  // Oldest first: the walk stops at the first entry young enough to stay.
  while (!by_age_.empty() && now - std::get<0>(*by_age_.begin()) >= kSeenAnnouncementLifetime) {
    const auto [at, node, version, direct] = *by_age_.begin();
    by_age_.erase(by_age_.begin());
    remove_entry(node, Version{version, direct});
    ++removed;
  }
  return removed;
}

}  // namespace qel::mesh
