#pragma once
// Text builders the tabs, pages and modals share: byte counts, durations, short hexadecimal ids,
// the fixture names of well-known node ids, node labels and gauge bars. Pure functions.

#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox::tabs {

// "{}B" below 1024, else one decimal in KB, MB, GB or TB (powers of 1024).
std::string format_bytes(uint64_t n);
// The same with a blank before the unit ("0 B", "1.0 KB").
std::string format_bytes_spaced(uint64_t n);
// "{}s" below a minute, "{}m {:02}s" below an hour, else "{}h {:02}m"; truncating.
std::string format_duration(uint64_t ms);
// "0x" and the id's top 24 bits as six lowercase hexadecimal digits.
std::string short_hex_id(uint64_t id);
// "0x" and the id in lowercase hexadecimal without leading zeros.
std::string hex_id(uint64_t id);

// The readable name the demo setups give a well-known id text ("0xa96f" -> "main-stage"); the
// whole text must match exactly.
std::optional<std::string_view> fixture_node_name(std::string_view id_text);

// The text in `style`, followed by "." (dim) and the fixture name (muted) when there is one.
std::vector<widgets::Span> id_spans(std::string_view id_text, const widgets::Style& style);

// The fixture name; else the rest of the first "region:" or "host:" tag in ascending order; else
// the first tag; none without tags.
std::optional<std::string> node_label(std::string_view id_text, const std::set<std::string>& tags);

// The age of a row stamped `ts_ms` at wall time `now_ms` (0 when in the future): "{}s ago" below a
// minute, "{}m ago" below an hour, else "{}h ago", in whole units.
std::string relative_age(uint64_t now_ms, uint64_t ts_ms);

// floor(width x min(p, 100) / 100) cells "━", then "·" up to `width`, in `color`.
widgets::Span gauge_bar(uint16_t percent, uint16_t width, widgets::Color color);

}  // namespace qel::drox::tabs
