#pragma once
// A requirement on a subscriber's capability tags that a channel's configuration may carry. It is
// a plain record here; the capability layer evaluates it against a peer's tag set
// (`behavior::capability_filter_matches`). An empty filter matches every tag set.

#include <string>
#include <vector>

namespace qel::channel {

struct CapabilityFilter {
  // Tag texts that must all be present.
  std::vector<std::string> require_tags;

  friend bool operator==(const CapabilityFilter&, const CapabilityFilter&) = default;
};

}  // namespace qel::channel
