#pragma once
// Evaluating a channel's capability filter against a peer's capability tags.
//
// Every required text is parsed as a tag (`Tag::parse`); a text that does not parse (the empty
// text) fails the filter. A required tag is present when the set holds a tag of the same shape
// with equal fields, where a namespaced tag with a value matches whatever its separator
// ("hardware.gpu=1" is met by "hardware.gpu:1"), and one without a value only by a tag without a
// value. Pure; thread-safe.

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/channel/capability_filter.hpp"

namespace qel::behavior {

bool capability_filter_matches(const channel::CapabilityFilter& filter, const TagSet& tags);

}  // namespace qel::behavior
