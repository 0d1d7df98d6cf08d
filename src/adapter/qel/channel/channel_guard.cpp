/*
 * Keeps three sharded maps in step: pairs keyed by origin and name, flags keyed by origin and name
 * hash, and each origin's name set, plus an atomic removal counter. `insert` writes both keyed
 * views before listing the name. `remove` unlists the name first, then erases both views.
 * `remove_origin` drains the name set and erases each name's entries.
 */
#include "src/adapter/qel/channel/channel_guard.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"


namespace qel::channel {

uint64_t channel_hash(std::string_view name) {
  return wire::xxh3_64({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

// Eight little-endian bytes of the origin come first, then the raw name. The fixed-width prefix
// keeps keys of different origins apart whatever their names.
std::string ChannelGuard::pair_key(uint64_t origin, std::string_view name) {
  std::string key(8, '\0');
  wire::store_le<uint64_t>(reinterpret_cast<uint8_t*>(key.data()), origin);
  key.append(name);
  return key;
}

ChannelGuard::HashKey ChannelGuard::hash_key(uint64_t origin, uint64_t hash) {
  HashKey k{};
  wire::store_le<uint64_t>(k.data(), origin);
  wire::store_le<uint64_t>(k.data() + 8, hash);
  return k;
}

void ChannelGuard::insert(uint64_t origin, const wire::ChannelName& name, const std::function<void()>& between) {
  // The stored value is always 1, and an existing pair is left as it is.
  pairs_.update(pair_key(origin, name.view()), [](uint8_t* existing, std::optional<uint8_t>& insert) {
    if (!existing) insert = 1;
    return 0;
  });
  hashes_.update(hash_key(origin, channel_hash(name.view())), [](uint8_t* existing, std::optional<uint8_t>& insert) {
    if (existing) {
      *existing = 1;
    } else {
      insert = 1;
    }
    return 0;
  });
  if (between) between();
  // Listed last: a removal that took the origin's names before this has not seen the pair, and
  // the next one finds it here.
  names_.update(origin, [&](std::set<std::string>* existing, std::optional<std::set<std::string>>& insert) {
    (existing ? *existing : insert.emplace()).insert(name.str());
    return 0;
  });
}

void ChannelGuard::remove(uint64_t origin, const wire::ChannelName& name, const std::function<void()>& between) {
  // Unlisted first: an insert racing this lists its pair again after storing it.
  names_.with_write(origin, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    it->second.erase(name.str());
    if (it->second.empty()) map.erase(it);
  });
  if (between) between();
  pairs_.with_write(pair_key(origin, name.view()), [](auto& map, const auto& k) { map.erase(k); });
  hashes_.with_write(hash_key(origin, channel_hash(name.view())), [](auto& map, const auto& k) { map.erase(k); });
  removals_.fetch_add(1, std::memory_order_acq_rel);
}

// The name set is taken out under one lock, and each name's pair and flag are then erased under
// their own locks. When no pair was found, the counter is left unchanged.
size_t ChannelGuard::remove_origin(uint64_t origin) {
  std::set<std::string> names;
  names_.with_write(origin, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    names = std::move(it->second);
    map.erase(it);
  });
  size_t removed = 0;
  for (const std::string& name : names) {
    pairs_.with_write(pair_key(origin, name), [&](auto& map, const auto& k) { removed += map.erase(k); });
    hashes_.with_write(hash_key(origin, channel_hash(name)), [](auto& map, const auto& k) { map.erase(k); });
  }
  if (removed > 0) removals_.fetch_add(removed, std::memory_order_acq_rel);
  return removed;
}

bool ChannelGuard::contains(uint64_t origin, std::string_view name) const {
  return pairs_.get(pair_key(origin, name)).has_value();
}

bool ChannelGuard::authorised_hash(uint64_t origin, uint64_t hash) const {
  // An absent key reads as 0, so only a stored flag of 1 authorises.
  return hashes_.get(hash_key(origin, hash)).value_or(0) == 1;
}

}  // namespace qel::channel
