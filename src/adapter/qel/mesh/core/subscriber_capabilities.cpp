/*
 * The node's own capability source: every peer gets the empty tag set, and filters are judged by
 * `behavior::capability_filter_matches`.
 */
#include "src/adapter/qel/mesh/core/subscriber_capabilities.hpp"

#include "src/adapter/qel/behavior/capability_filter.hpp"

namespace qel::mesh {

behavior::TagSet AnnouncedCapabilities::build_uncached(uint64_t) const { return {}; }

bool AnnouncedCapabilities::matches(const channel::CapabilityFilter& filter, const behavior::TagSet& tags) const {
  return behavior::capability_filter_matches(filter, tags);
}

}  // namespace qel::mesh
