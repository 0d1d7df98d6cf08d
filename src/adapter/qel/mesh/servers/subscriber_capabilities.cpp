/*
 * Backs subscriber capability checks with the node's capability index and the shared filter
 * matcher.
 */
#include "src/adapter/qel/mesh/servers/subscriber_capabilities.hpp"

#include "src/adapter/qel/behavior/capability_filter.hpp"
#include "src/adapter/qel/behavior/peer_tag_cache.hpp"

namespace qel::mesh {

behavior::TagSet AnnouncedCapabilities::build_uncached(uint64_t peer) const {
  // With no index, every peer gets an empty tag set.
  return index_ ? behavior::PeerTagCache::build_uncached(*index_, peer) : behavior::TagSet{};
}

bool AnnouncedCapabilities::matches(const channel::CapabilityFilter& filter, const behavior::TagSet& tags) const {
  return behavior::capability_filter_matches(filter, tags);
}

}  // namespace qel::mesh
