/*
 * Builds the short texts the tabs share: scaled byte counts, durations, hexadecimal ids, fixture
 * names, node labels, ages and gauge bars. Both byte formatters go through one helper that differs
 * only in the gap before the unit. One fixed table of id texts feeds the name lookup, and that
 * lookup serves both the span builder and the label chooser.
 */
#include "drox/src/tabs/mod.hpp"

#include "drox/src/widgets/palette.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qel::drox::tabs {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;
constexpr uint64_t kGiB = kMiB * 1024;
constexpr uint64_t kTiB = kGiB * 1024;

// Picks the largest unit the value reaches, e.g. 1536 is not below kKiB but is below kMiB, so 1536
// / 1024 = 1.5 gives "1.5KB" (or "1.5 KB"). Rounding to one decimal can show the next unit's size:
// 1048575 gives "1024.0KB". Everything from kTiB up stays in TB.
std::string bytes_with(uint64_t n, std::string_view gap) {
  if (n < kKiB) return fmt::format("{}{}B", n, gap);
  const double v = static_cast<double>(n);
  if (n < kMiB) return fmt::format("{:.1f}{}KB", v / static_cast<double>(kKiB), gap);
  if (n < kGiB) return fmt::format("{:.1f}{}MB", v / static_cast<double>(kMiB), gap);
  if (n < kTiB) return fmt::format("{:.1f}{}GB", v / static_cast<double>(kGiB), gap);
  return fmt::format("{:.1f}{}TB", v / static_cast<double>(kTiB), gap);
}

// Matched as exact text by a linear scan in this order, so "0x01" or "0XA96F" finds no name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kFixtureNames = {{
    {"0x1", "local"},
    {"0xa96f", "main-stage"},
    {"0xe9b8", "side-stage"},
    {"0xe685", "concert-audio"},
    {"0xd4ff", "monitor-mix"},
    {"0x3599", "stage-lighting"},
    {"0x372b", "ground-station"},
    {"0xeba8", "scout-3"},
    {"0x82ee", "follower-1"},
    {"0xbdda", "ai-gpu-1"},
    {"0x6dfb", "ai-gpu-2"},
    {"0x3c81", "ai-cache"},
    {"0xe068", "robot-arm"},
    {"0xbf44", "assembly-line"},
    {"0xf206", "chase-truck"},
    {"0x6808", "pit-lane"},
    {"0xf83d", "edge-drone"},
    {"0xfc2", "camera-system"},
}};

}  // namespace

std::string format_bytes(uint64_t n) { return bytes_with(n, ""); }
std::string format_bytes_spaced(uint64_t n) { return bytes_with(n, " "); }

std::string format_duration(uint64_t ms) {
  // Each part truncates: 125'500 ms gives 2 minutes and 125 % 60 = 5 seconds, "2m 05s"; 3'725'000
  // ms gives "1h 02m".
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m {:02}s", ms / 60'000, (ms / 1000) % 60);
  return fmt::format("{}h {:02}m", ms / 3'600'000, (ms / 60'000) % 60);
}

// Shifting by 40 leaves 24 bits, which at most fill the six padded digits; id 0 gives "0x000000".
std::string short_hex_id(uint64_t id) { return fmt::format("0x{:06x}", id >> 40); }
std::string hex_id(uint64_t id) { return fmt::format("0x{:x}", id); }

std::optional<std::string_view> fixture_node_name(std::string_view id_text) {
  for (const auto& [id, name] : kFixtureNames) {
    if (id == id_text) return name;
  }
  return std::nullopt;
}

std::vector<widgets::Span> id_spans(std::string_view id_text, const widgets::Style& style) {
  std::vector<widgets::Span> spans{widgets::Span{std::string(id_text), style}};
  if (auto name = fixture_node_name(id_text)) {
    spans.push_back(widgets::Span{".", widgets::palette::dim});
    spans.push_back(widgets::Span{std::string(*name), widgets::palette::muted});
  }
  return spans;
}

std::optional<std::string> node_label(std::string_view id_text, const std::set<std::string>& tags) {
  if (auto name = fixture_node_name(id_text)) return std::string(*name);
  if (tags.empty()) return std::nullopt;
  // The set iterates in ascending order, so "host:" tags come before "region:" tags: {"host:a",
  // "region:b"} gives "a". The substr offsets are the prefix lengths.
  for (const auto& tag : tags) {
    if (tag.starts_with("region:")) return tag.substr(7);
    if (tag.starts_with("host:")) return tag.substr(5);
  }
  return *tags.begin();
}

widgets::Span gauge_bar(uint16_t percent, uint16_t width, widgets::Color color) {
  // Widened to 32 bits before multiplying, with the percent capped at 100: width 16 at 50% fills 8
  // cells, and 250% fills all 16.
  const uint32_t filled = uint32_t{width} * std::min<uint32_t>(percent, 100) / 100;
  std::string bar;
  for (uint32_t i = 0; i < width; ++i) bar += i < filled ? "\u2501" : "\u00b7";
  return widgets::Span{std::move(bar), widgets::Style{.fg = color}};
}

std::string relative_age(uint64_t now_ms, uint64_t ts_ms) {
  // A stamp later than now counts as age 0, so it reads "0s ago" rather than wrapping around.
  const uint64_t age = now_ms > ts_ms ? now_ms - ts_ms : 0;
  if (age >= 3'600'000) return fmt::format("{}h ago", age / 3'600'000);
  if (age >= 60'000) return fmt::format("{}m ago", age / 60'000);
  return fmt::format("{}s ago", age / 1000);
}

}  // namespace qel::drox::tabs
