#pragma once
// What a channel subscription needs of the capability layer: a peer's capability tags, built
// afresh, and whether they meet a channel's capability filter.
//
// The node's own form (`AnnouncedCapabilities`) knows no peer's tags yet (every peer has the
// empty set) and evaluates a filter by its required tags (`behavior::capability_filter_matches`).
// Implementations are thread-safe.

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/channel/capability_filter.hpp"

#include <cstdint>

namespace qel::mesh {

class SubscriberCapabilities {
 public:
  virtual ~SubscriberCapabilities() = default;
  // The peer's capability tags, built now without reading or filling any cache.
  virtual behavior::TagSet build_uncached(uint64_t peer) const = 0;
  // Whether `tags` meet `filter`.
  virtual bool matches(const channel::CapabilityFilter& filter, const behavior::TagSet& tags) const = 0;
};

class AnnouncedCapabilities final : public SubscriberCapabilities {
 public:
  behavior::TagSet build_uncached(uint64_t peer) const override;
  bool matches(const channel::CapabilityFilter& filter, const behavior::TagSet& tags) const override;
};

}  // namespace qel::mesh
