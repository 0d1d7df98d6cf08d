#pragma once
// The peer tag cache: for recently asked nodes, the node's capability tags as a ready, shared set
// of parsed tags, rebuilt only when the capability index's generation has moved since it was built.
// At most 256 nodes (least recently used evicted). A handed-out set stays valid for its holder after
// it was evicted or replaced.
//
// Locks: the index generation is read first, alone; the cache's mutex is never held across a build;
// a build holds only the index table's read lock. Two callers that miss at once both build and the
// later insertion wins. Thread-safe.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/tag.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qel::behavior {

using SharedTagSet = std::shared_ptr<const TagSet>;

// The union of the tags of every entry of `node` (texts that do not parse are skipped); empty for
// a node without entries. The caller holds the table's lock (shared at least).
TagSet tag_set_of_node(const CapabilityEntryTable& table, uint64_t node);

class PeerTagCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit PeerTagCache(std::size_t capacity = kCapacity);

  // The node's tags: the cached set while the index generation is the one it was built at,
  // otherwise built now and cached (an unknown node gives a cached empty set). Never fails.
  SharedTagSet lookup(const CapabilityIndex& index, uint64_t node);

  // The node's tags built now, without reading or changing any cache.
  static TagSet build_uncached(const CapabilityIndex& index, uint64_t node);

  std::size_t size() const;
  bool contains(uint64_t node) const;

 private:
  struct Slot {
    SharedTagSet tags;
    uint64_t generation = 0;
    std::list<uint64_t>::iterator position;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<uint64_t> recency_;                 // most recently used first; guarded by mu_
  std::unordered_map<uint64_t, Slot> slots_;    // guarded by mu_
};

}  // namespace qel::behavior
