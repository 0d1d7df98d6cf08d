#pragma once
// The blob detail box: every field of one blob chunk, its ages, its replication against the
// target and whether the garbage collector may sweep it. 80 × 23, shrunk to the frame less 2 when
// smaller, centred. Ages count from `now_ms`, the wall clock in milliseconds since the Unix epoch;
// a time in the future is age 0.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::drox::widgets {

// An unreferenced, unpinned chunk first seen this long ago may be collected: 24 hours.
inline constexpr uint64_t kRetentionFloorMs = 86'400'000;

// "{}s" below a minute, "{}m{:02}s" below an hour, else "{}h{:02}m".
std::string format_compact_duration(uint64_t ms);
// "{ms} ms unix  ({age} ago)".
std::string format_unix_ms(uint64_t ms, uint64_t now_ms);
// "  " and the label in dim, then the value in text.
Line detail_row(std::string_view label, std::string value);

void render_blob_detail(Buffer& buf, const Rect& area, const dataforts::BlobRow& row,
                        std::optional<std::string_view> host_label, uint64_t host, uint64_t now_ms);

}  // namespace qel::drox::widgets
