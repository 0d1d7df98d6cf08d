#pragma once
// What a channel subscription needs of the capability layer: a peer's capability tags, built
// afresh, and whether they meet a channel's capability filter.
//
// The node's own form (`AnnouncedCapabilities`) builds a peer's tags from the node's capability
// index (the union of the peer's entries, bypassing the peer tag cache) and evaluates a filter
// with `behavior::capability_filter_matches`. Implementations are thread-safe.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/channel/capability_filter.hpp"

#include <cstdint>
#include <memory>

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
  explicit AnnouncedCapabilities(std::shared_ptr<const behavior::CapabilityIndex> index) : index_(std::move(index)) {}
  behavior::TagSet build_uncached(uint64_t peer) const override;
  bool matches(const channel::CapabilityFilter& filter, const behavior::TagSet& tags) const override;

 private:
  std::shared_ptr<const behavior::CapabilityIndex> index_;
};

}  // namespace qel::mesh
