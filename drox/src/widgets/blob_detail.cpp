/*
 * Draws the blob detail box into a buffer: a centred modal frame split into one-row bands, filled
 * with the chunk's fields, ages, replication state, garbage-collection state and channel. Each
 * helper builds one Line from the row and now_ms, and every age goes through age(), so a time
 * after now_ms counts as zero. format_compact_duration, format_unix_ms and detail_row are also
 * declared in the header.
 */
#include "drox/src/widgets/blob_detail.hpp"

#include "drox/src/tabs/mod.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <vector>

namespace qel::drox::widgets {
namespace {

constexpr uint16_t kWidth = 80;
constexpr uint16_t kHeight = 23;

// Clamps at zero: then_ms 5000 with now_ms 3000 gives 0 rather than wrapping to a huge unsigned
// value.
uint64_t age(uint64_t then_ms, uint64_t now_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

Line labelled(std::string_view label, std::string value, const Style& style) {
  Line line(std::string(label), palette::dim);
  line.push(std::move(value), style);
  return line;
}

Line replicas_line(const dataforts::BlobRow& row) {
  constexpr std::string_view kLabel = "  replicas ";
  const auto& o = row.replicas_observed;
  const auto& t = row.replicas_target;
  // A status word is shown only when both counts are known: 2 / 3 is under-replicated, 3 / 3 at
  // target, 4 / 3 over-replicated.
  if (o && t) {
    Line line = labelled(kLabel, fmt::format("{} / {}", *o, *t), palette::text);
    if (*o < *t) {
      line.push("  under-replicated", palette::warn);
    } else if (*o == *t) {
      line.push("  at target", palette::accent);
    } else {
      line.push("  over-replicated", palette::accent);
    }
    return line;
  }
  if (o) return labelled(kLabel, fmt::format("{}  /  —  (no target configured)", *o), palette::muted);
  if (t) return labelled(kLabel, fmt::format("—  /  {}  (observer not wired)", *t), palette::muted);
  return labelled(kLabel, "—  (replication not governed by substrate)", palette::muted);
}

Line gc_line(const dataforts::BlobRow& row, uint64_t now_ms) {
  constexpr std::string_view kLabel = "  gc      ";
  // Pinned is checked before references, and references before age, so a pinned chunk with 5
  // references reads as pinned.
  if (row.pinned) return labelled(kLabel, "pinned — protected from GC", palette::warn);
  if (row.ref_count > 0) {
    return labelled(kLabel, fmt::format("live ({}× referenced) — protected", row.ref_count),
                    palette::accent);
  }
  // Eligibility counts from first_seen_ms, not from last_seen_ms.
  const uint64_t stored = age(row.first_seen_ms, now_ms);
  if (stored >= kRetentionFloorMs) {
    return labelled(kLabel, "quiescent past retention floor — GC-eligible", palette::alert);
  }
  // Not yet old enough: first seen 20 hours ago leaves 14,400,000 ms, shown as "4h00m" next to the
  // floor's "24h00m".
  return labelled(kLabel,
                  fmt::format("quiescent — GC-eligible in {} (retention floor {})",
                              format_compact_duration(kRetentionFloorMs - stored),
                              format_compact_duration(kRetentionFloorMs)),
                  palette::muted);
}

// The chunk's channel: "blob/" and the hash's first two bytes, "/" and the rest; "?" for a part
// the hash cannot be cut for (too short, or byte 2 inside a character).
std::string channel_text(std::string_view hash) {
  // For example "abcdef" gives "blob/ab/cdef", "ab" gives "blob/ab/" and "a" gives "blob/?/?".
  const bool cut = hash.size() >= 2 && (hash.size() == 2 || (static_cast<uint8_t>(hash[2]) & 0xC0) != 0x80);
  const std::string head = cut ? std::string(hash.substr(0, 2)) : "?";
  const std::string tail = cut ? std::string(hash.substr(2)) : "?";
  return fmt::format("blob/{}/{}", head, tail);
}

}  // namespace

std::string format_compact_duration(uint64_t ms) {
  // Each unit is truncated, not rounded: 59,999 gives "59s", 90,000 gives "1m30s" and 3,725,000
  // gives "1h02m".
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m{:02}s", ms / 60'000, (ms / 1000) % 60);
  return fmt::format("{}h{:02}m", ms / 3'600'000, (ms / 60'000) % 60);
}

std::string format_unix_ms(uint64_t ms, uint64_t now_ms) {
  return fmt::format("{} ms unix  ({} ago)", ms, format_compact_duration(age(ms, now_ms)));
}

Line detail_row(std::string_view label, std::string value) {
  Line line(fmt::format("  {}", label), palette::dim);
  line.push(std::move(value), palette::text);
  return line;
}

void render_blob_detail(Buffer& buf, const Rect& area, const dataforts::BlobRow& row,
                        std::optional<std::string_view> host_label, uint64_t host, uint64_t now_ms) {
  Line title(" ⛁ ", palette::accent);
  title.push("BLOB DETAIL", palette::title_bold).push(" ");
  const Rect inner = modal_frame(buf, area, kWidth, kHeight, std::move(title), palette::kAccent);
  // Fourteen one-row bands, then a band that takes whatever height is left, then one row for the
  // hint; rows 1 and 10 stay empty as spacers.
  std::vector<Constraint> bands(14, Constraint::length(1));
  bands.push_back(Constraint::min(0));
  bands.push_back(Constraint::length(1));
  const auto rows = split(inner, Direction::Vertical, bands);

  Line head("blob.chunk ", palette::dim);
  head.push(fmt::format("refcount = {}", row.ref_count), row.ref_count > 0 ? palette::accent
                                                                          : palette::muted);
  if (row.pinned) head.push("    [PINNED]", palette::warn);
  render_line(buf, rows[0], head, Alignment::Center);

  // Host 255 with label "db" reads "0xff.db"; without a label just "0xff".
  const std::string host_text = host_label ? fmt::format("0x{:x}.{}", host, *host_label) : fmt::format("0x{:x}", host);
  const std::string size = row.size ? fmt::format("{} ({} bytes)", tabs::format_bytes(*row.size), *row.size)
                                    : "—  (not advertised by this adapter)";
  const std::string ref = row.pinned ? fmt::format("{}  (pinned)", row.ref_count) : fmt::format("{}", row.ref_count);
  const uint64_t stored = age(row.first_seen_ms, now_ms);
  const uint64_t touched = age(row.last_seen_ms, now_ms);
  const Line lines[] = {
      detail_row("host    ", host_text),
      detail_row("adapter ", row.adapter),
      detail_row("hash    ", row.hash),
      detail_row("size    ", size),
      detail_row("ref     ", ref),
      replicas_line(row),
      detail_row("first   ", format_unix_ms(row.first_seen_ms, now_ms)),
      detail_row("last    ", format_unix_ms(row.last_seen_ms, now_ms)),
  };
  // The eight lines fill rows 2 to 9 in order.
  for (size_t i = 0; i < std::size(lines); ++i) render_line(buf, rows[2 + i], lines[i]);
  render_line(buf, rows[11],
              labelled("  age     ",
                       fmt::format("stored {} ago · last touched {} ago", format_compact_duration(stored),
                                   format_compact_duration(touched)),
                       palette::text));
  render_line(buf, rows[12], gc_line(row, now_ms));
  render_line(buf, rows[13], detail_row("channel ", channel_text(row.hash)));
  // rows[14] is the flexible band, so this note sits below the fixed rows.
  render_line(buf, rows[14],
              Line("  chunk-level granularity (BlobAdapter::list); logical-blob view needs substrate BlobRef index",
                   palette::muted));
  Line hint("[Enter]", palette::title_bold);
  hint.push(" open host node    ", palette::muted)
      .push("[Esc]", palette::title_bold)
      .push(" close", palette::muted);
  // The key hint takes the last band, at the bottom of the frame's inner area.
  render_line(buf, rows[15], hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
