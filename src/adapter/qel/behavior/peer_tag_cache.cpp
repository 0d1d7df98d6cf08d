/*
 * Keeps a bounded, least-recently-used map from node to a shared set of parsed tags, each stamped
 * with the capability index generation it was built at. A lookup takes the cache mutex to find and
 * refresh a slot, drops it to build under the table's read lock, then takes it again to store the
 * result, evicting the list's tail when full. The recency list and the slot map stay in step: each
 * slot holds its node's position in the list, so a move to the front or an eviction touches both
 * in one step.
 */
#include "src/adapter/qel/behavior/peer_tag_cache.hpp"

#include "wire/src/mutex.hpp"

#include <shared_mutex>
#include <utility>

namespace qel::behavior {

TagSet tag_set_of_node(const CapabilityEntryTable& table, uint64_t node) {
  TagSet out;
  auto keys = table.nodes.find(node);
  if (keys == table.nodes.end()) return out;
  for (const CapabilityEntryKey& key : keys->second) {
    auto it = table.entries.find(key);
    if (it == table.entries.end()) continue;
    for (const std::string& text : it->second.entry.tags) {
      if (auto tag = Tag::parse(text)) out.insert(std::move(*tag));
    }
  }
  return out;
}

// A capacity of zero becomes one, so an insertion at capacity always finds a slot to evict.
PeerTagCache::PeerTagCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SharedTagSet PeerTagCache::lookup(const CapabilityIndex& index, uint64_t node) {
  const uint64_t generation = index.generation();
  {
    wire::MutexLock lock(mu_);
    if (auto it = slots_.find(node); it != slots_.end()) {
      // A hit moves the node to the front even when its generation is stale, so a stale slot still
      // counts as recently used.
      recency_.splice(recency_.begin(), recency_, it->second.position);
      if (it->second.generation == generation) return it->second.tags;
    }
  }
  // No cache lock is held while building, so another caller may insert or rebuild the same node
  // meanwhile; that is why the slot is looked up again below.
  SharedTagSet built = std::make_shared<const TagSet>(build_uncached(index, node));
  SharedTagSet replaced;  // released after the cache's mutex
  {
    wire::MutexLock lock(mu_);
    if (auto it = slots_.find(node); it != slots_.end()) {
      // Overwrites a slot that a concurrent builder stored first; the later insertion wins and
      // takes the current generation.
      replaced = std::exchange(it->second.tags, built);
      it->second.generation = generation;
      recency_.splice(recency_.begin(), recency_, it->second.position);
    } else {
      if (slots_.size() >= capacity_) {
        // At capacity the list's tail is the least recently used node; its slot is removed before
        // the new one enters, so the map never grows past the capacity.
        const uint64_t oldest = recency_.back();
        recency_.pop_back();
        auto evicted = slots_.find(oldest);
        replaced = std::move(evicted->second.tags);
        slots_.erase(evicted);
      }
      recency_.push_front(node);
      slots_.emplace(node, Slot{built, generation, recency_.begin()});
    }
  }
  return built;
}

TagSet PeerTagCache::build_uncached(const CapabilityIndex& index, uint64_t node) {
  const CapabilityEntryTable& table = *index.table();
  wire::ReaderLock read(table.lock);
  return tag_set_of_node(table, node);
}

std::size_t PeerTagCache::size() const {
  wire::MutexLock lock(mu_);
  return slots_.size();
}

bool PeerTagCache::contains(uint64_t node) const {
  wire::MutexLock lock(mu_);
  return slots_.contains(node);
}

}  // namespace qel::behavior
