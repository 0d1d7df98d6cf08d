#pragma once
// What a node drops from a received capability announcement before it indexes it (the copy it
// stores and re-floods keeps everything):
//   - the reserved metadata keys "owner", "intent", "priority", "colocate-with" and
//     "colocate-with-strict" (exact, case-sensitive);
//   - "heat:" tags that do not belong to the set: a "heat:blob:..." tag stays while fewer than
//     `kMaxBlobHeatTags` of them have stayed (in the set's order); any other "heat:NAME[=...]" tag
//     stays only beside a "causal:NAME..." tag of the same channel (the causal tag's rest up to its
//     first ":" or "[").
//
// Pure; thread-safe.

#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/tag.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace qel::behavior {

inline constexpr std::size_t kMaxBlobHeatTags = 256;

inline constexpr std::array<std::string_view, 5> kReservedMetadataKeys = {"owner", "intent", "priority",
                                                                          "colocate-with", "colocate-with-strict"};

void strip_reserved_metadata(CapabilityAnnouncement& announcement);

void filter_heat_tags(TagSet& tags);

}  // namespace qel::behavior
