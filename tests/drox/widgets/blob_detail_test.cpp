// The blob detail and export result boxes read back from the cell buffer: every field line, the
// replication and garbage-collection lines against the retention floor, the channel of a short
// hash, and the export's success and failure boxes.

#include "drox/src/widgets/blob_detail.hpp"
#include "drox/src/widgets/export_result.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using qel::test::find_in_row;

// kNow is the fixed clock reading every render is given, so ages such as "(5s ago)" come out
// exact; kHour is one hour in milliseconds, 3'600 × 1'000.
constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kHour = 3'600'000;

// 80 × 23 on 100 × 30: column 10, row 3; inner rows 4..24.
constexpr uint16_t kInner = 4;

// Reads the 78 cells from column 11, just inside the left border at column 10, on inner row kInner
// + band, then trims trailing blanks. Band 2 is screen row 6. On an all-blank row find_last_not_of
// gives npos, npos + 1 wraps to 0, and the result is "".
std::string row_at(const Buffer& buf, uint16_t band) {
  std::string row = qel::test::cells_text(buf, 11, static_cast<uint16_t>(kInner + band), 78);
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

// Base chunk that every test copies and then overrides: 2048 bytes, first seen 25 h before kNow
// and last seen 5 s before it.
dataforts::BlobRow sample() {
  dataforts::BlobRow row;
  row.size = 2048;
  row.adapter = "heap";
  row.hash = "ab12cd";
  row.first_seen_ms = kNow - 25 * kHour;
  row.last_seen_ms = kNow - 5000;
  return row;
}

// On a 100 × 30 buffer the 80 × 23 box has its top-left corner at (10, 3) and its bottom-right at
// (10 + 80 − 1, 3 + 23 − 1) = (89, 25).
TEST(BlobDetailBox, EveryFieldOfTheChunk) {
  Buffer buf(Rect{0, 0, 100, 30});
  dataforts::BlobRow row = sample();
  row.replicas_observed = 2;
  row.replicas_target = 3;
  render_blob_detail(buf, buf.area(), row, std::string_view("local"), 0x1, kNow);
  EXPECT_EQ(qel::test::cells_text(buf, 10, 3, 17), "┌ ⛁ BLOB DETAIL ─");
  EXPECT_EQ(buf.at(10, 3).fg, palette::kAccent);
  EXPECT_EQ(qel::test::cells_text(buf, 89, 25, 1), "┘");
  // Unpinned, the refcount part of the headline is muted; the pinned case further down expects
  // accent instead.
  EXPECT_NE(buf.row_text(kInner).find("blob.chunk refcount = 0"), std::string::npos);
  EXPECT_EQ(buf.at(*find_in_row(buf, kInner, "refcount"), kInner).fg, palette::kMuted);
  // The node id in hex and the label are joined by a dot. Labels sit at column 13; values start at
  // column 21, which is 11 plus the ten characters of "  host    ".
  EXPECT_EQ(row_at(buf, 2), "  host    0x1.local");
  EXPECT_EQ(buf.at(13, kInner + 2).fg, palette::kDim);
  EXPECT_EQ(buf.at(21, kInner + 2).fg, palette::kText);
  EXPECT_EQ(row_at(buf, 3), "  adapter heap");
  EXPECT_EQ(row_at(buf, 4), "  hash    ab12cd");
  // 2048 / 1024 gives the rounded 2.0KB, followed by the exact byte count.
  EXPECT_EQ(row_at(buf, 5), "  size    2.0KB (2048 bytes)");
  EXPECT_EQ(row_at(buf, 6), "  ref     0");
  // With 2 observed against a target of 3 the row reads under-replicated, and that word is drawn
  // in the warning colour.
  EXPECT_EQ(row_at(buf, 7), "  replicas 2 / 3  under-replicated");
  EXPECT_EQ(buf.at(*find_in_row(buf, kInner + 7, "under"), kInner + 7).fg, palette::kWarn);
  // 25 × kHour before kNow prints as "25h00m ago", and 5000 ms before kNow prints as "5s ago".
  EXPECT_EQ(row_at(buf, 8), fmt::format("  first   {} ms unix  (25h00m ago)", kNow - 25 * kHour));
  EXPECT_EQ(row_at(buf, 9), fmt::format("  last    {} ms unix  (5s ago)", kNow - 5000));
  EXPECT_EQ(row_at(buf, 10), "");
  EXPECT_EQ(row_at(buf, 11), "  age     stored 25h00m ago · last touched 5s ago");
  // First seen 25 h ago is past the 24 h retention floor, and the chunk is unreferenced, so the
  // line reads GC-eligible in the alert colour.
  EXPECT_EQ(row_at(buf, 12), "  gc      quiescent past retention floor — GC-eligible");
  EXPECT_EQ(buf.at(21, kInner + 12).fg, palette::kAlert);
  // The channel splits the hash after its first two characters: "ab12cd" becomes "blob/ab/12cd".
  EXPECT_EQ(row_at(buf, 13), "  channel blob/ab/12cd");
  // Cut at the border: the box is narrower than the note.
  EXPECT_EQ(row_at(buf, 14), "  chunk-level granularity (BlobAdapter::list); logical-blob view needs substra");
  // Band 20 is row 24, the last inner row, which holds the key hints.
  EXPECT_NE(buf.row_text(kInner + 20).find("[Enter] open host node    [Esc] close"), std::string::npos);
}

TEST(BlobDetailBox, GarbageCollectionAgainstTheRetentionFloor) {
  struct Case {
    const char* name;
    uint64_t first_seen, last_seen;
    uint32_t refs;
    bool pinned;
    std::string gc;
    Color colour;
  };
  // Age is counted from first_seen, not last_seen. A chunk 5 s old has 24h00m − 5 s = 23h59m55s
  // left, shown as 23h59m. Exactly 24 h already counts as past the floor, while 1 ms younger shows
  // "0s". A first_seen in the future leaves the full 24h00m. References outrank age, and pinning
  // outranks references.
  const Case cases[] = {
      {"25 h old, touched 5 s ago", kNow - 25 * kHour, kNow - 5000, 0, false,
       "quiescent past retention floor — GC-eligible", palette::kAlert},
      {"5 s old, touched 25 h ago", kNow - 5000, kNow - 25 * kHour, 0, false,
       "quiescent — GC-eligible in 23h59m (retention floor 24h00m)", palette::kMuted},
      {"exactly 24 h", kNow - 24 * kHour, kNow, 0, false, "quiescent past retention floor — GC-eligible",
       palette::kAlert},
      {"1 ms younger", kNow - 24 * kHour + 1, kNow, 0, false,
       "quiescent — GC-eligible in 0s (retention floor 24h00m)", palette::kMuted},
      {"first seen in the future", kNow + 60'000, kNow, 0, false,
       "quiescent — GC-eligible in 24h00m (retention floor 24h00m)", palette::kMuted},
      {"referenced", kNow - 25 * kHour, kNow, 3, false, "live (3× referenced) — protected", palette::kAccent},
      {"pinned and referenced", kNow - 25 * kHour, kNow, 3, true, "pinned — protected from GC", palette::kWarn},
  };
  // Each case draws into a fresh buffer, so no text from an earlier case can satisfy a later one.
  for (const Case& c : cases) {
    dataforts::BlobRow row = sample();
    row.first_seen_ms = c.first_seen;
    row.last_seen_ms = c.last_seen;
    row.ref_count = c.refs;
    row.pinned = c.pinned;
    Buffer buf(Rect{0, 0, 100, 30});
    render_blob_detail(buf, buf.area(), row, std::string_view("local"), 0x1, kNow);
    EXPECT_EQ(row_at(buf, 12), "  gc      " + c.gc) << c.name;
    EXPECT_EQ(buf.at(21, kInner + 12).fg, c.colour) << c.name;
    // An age that would come out negative is shown as "0s ago" rather than as a negative number.
    if (c.first_seen > kNow) {
      EXPECT_EQ(row_at(buf, 8), fmt::format("  first   {} ms unix  (0s ago)", c.first_seen));
    }
    // Pinning changes three places: the headline gains [PINNED], refcount turns accent, and the
    // ref row adds "(pinned)".
    if (c.pinned) {
      EXPECT_NE(buf.row_text(kInner).find("refcount = 3    [PINNED]"), std::string::npos);
      EXPECT_EQ(buf.at(*find_in_row(buf, kInner, "refcount"), kInner).fg, palette::kAccent);
      EXPECT_EQ(row_at(buf, 6), "  ref     3  (pinned)");
    }
  }
}

TEST(BlobDetailBox, ReplicasHostAndChannelVariants) {
  struct Case {
    std::optional<uint32_t> observed, target;
    std::string text;
  };
  // A missing observed or target count is drawn as an em dash with the reason it is missing. When
  // both are missing, the row says the substrate does not govern replication.
  const Case cases[] = {
      {3, 3, "  replicas 3 / 3  at target"},
      {4, 3, "  replicas 4 / 3  over-replicated"},
      {2, std::nullopt, "  replicas 2  /  —  (no target configured)"},
      {std::nullopt, 3, "  replicas —  /  3  (observer not wired)"},
      {std::nullopt, std::nullopt, "  replicas —  (replication not governed by substrate)"},
  };
  for (const Case& c : cases) {
    dataforts::BlobRow row = sample();
    row.replicas_observed = c.observed;
    row.replicas_target = c.target;
    Buffer buf(Rect{0, 0, 100, 30});
    render_blob_detail(buf, buf.area(), row, std::string_view("local"), 0x1, kNow);
    EXPECT_EQ(row_at(buf, 7), c.text);
  }
  const std::string over = "  replicas 4 / 3  over-replicated";
  {
    // Over-replication is drawn in accent, unlike the warning colour used for under-replication.
    // An empty label leaves a trailing dot, a reset size prints a dash with a note, and the
    // one-character hash "a" gives "blob/?/?".
    dataforts::BlobRow row = sample();
    row.replicas_observed = 4;
    row.replicas_target = 3;
    row.size.reset();
    row.hash = "a";
    Buffer buf(Rect{0, 0, 100, 30});
    render_blob_detail(buf, buf.area(), row, std::string_view(""), 0xa96f, kNow);
    EXPECT_EQ(buf.at(*find_in_row(buf, kInner + 7, "over"), kInner + 7).fg, palette::kAccent);
    EXPECT_EQ(row_at(buf, 2), "  host    0xa96f.");
    EXPECT_EQ(row_at(buf, 5), "  size    —  (not advertised by this adapter)");
    EXPECT_EQ(row_at(buf, 13), "  channel blob/?/?");
    // Passing no label at all drops the dot, whereas an empty label keeps it.
    render_blob_detail(buf, buf.area(), row, std::nullopt, 0xa96f, kNow);
    EXPECT_EQ(row_at(buf, 2), "  host    0xa96f");
  }
}

// Under 60 000 ms only whole seconds are shown. From one minute up the format is minutes plus
// two-digit seconds, and from one hour up it is hours plus two-digit minutes, with seconds
// dropped. In the last check, 62 000 − 1000 = 61 000 ms, which is 1m01s.
TEST(CompactDurations, Boundaries) {
  EXPECT_EQ(format_compact_duration(59'999), "59s");
  EXPECT_EQ(format_compact_duration(60'000), "1m00s");
  EXPECT_EQ(format_compact_duration(3'599'999), "59m59s");
  EXPECT_EQ(format_compact_duration(3'600'000), "1h00m");
  EXPECT_EQ(format_compact_duration(kRetentionFloorMs), "24h00m");
  EXPECT_EQ(format_unix_ms(1000, 62'000), "1000 ms unix  (1m01s ago)");
}

// 78 × 11 on 80 × 24: column 1, row 6; inner rows 7..15.
TEST(ExportResultBox, SuccessAndFailure) {
  Buffer buf(Rect{0, 0, 80, 24});
  render_export_result(buf, buf.area(),
                       ExportResultModal{"LOGS", "/tmp/x/drox-logs-2026-12-11T07-05-24Z.txt", 12, std::nullopt});
  EXPECT_EQ(qel::test::cells_text(buf, 1, 6, 13), "┌ EXPORT  ✓ ─");
  EXPECT_EQ(buf.at(1, 6).fg, palette::kAccent);
  // The title word at column 3 is drawn in the title colour and bold, while the border around it
  // uses accent.
  EXPECT_EQ(buf.at(3, 6).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(3, 6).bold);
  EXPECT_NE(buf.row_text(7).find("wrote LOGS export"), std::string::npos);
  EXPECT_NE(buf.row_text(9).find("│  path  /tmp/x/drox-logs-2026-12-11T07-05-24Z.txt"), std::string::npos);
  EXPECT_EQ(buf.at(*find_in_row(buf, 9, "/tmp"), 9).fg, palette::kTitle);
  EXPECT_NE(buf.row_text(10).find("│  rows  12"), std::string::npos);
  EXPECT_NE(buf.row_text(11).find("ISO 8601 UTC stamp in the filename"), std::string::npos);
  // Row 15 is the last inner row: the box starts at row 6 and is 11 rows tall, so its bottom
  // border is row 16.
  EXPECT_NE(buf.row_text(15).find("[Esc / Enter] close"), std::string::npos);

  // The same buffer is redrawn with an error and no path. The title mark, the border and the title
  // all switch to alert, and an err row takes the place of the path row.
  render_export_result(buf, buf.area(), ExportResultModal{"AUDIT", "", 0, "write: File too large (os error 27)"});
  EXPECT_EQ(qel::test::cells_text(buf, 1, 6, 13), "┌ EXPORT  ✗ ─");
  EXPECT_EQ(buf.at(1, 6).fg, palette::kAlert);
  EXPECT_EQ(buf.at(3, 6).fg, palette::kAlert);
  EXPECT_NE(buf.row_text(7).find("AUDIT export failed"), std::string::npos);
  EXPECT_NE(buf.row_text(9).find("│  err   write: File too large (os error 27)"), std::string::npos);
  EXPECT_EQ(buf.at(*find_in_row(buf, 9, "write"), 9).fg, palette::kAlert);
  // Neither the rows line nor the path text from the earlier render is left behind, so the redraw
  // clears the box first.
  EXPECT_EQ(buf.row_text(10).find("rows"), std::string::npos);
  EXPECT_EQ(buf.row_text(9).find("path"), std::string::npos);
  EXPECT_NE(buf.row_text(11).find("nothing was written to disk."), std::string::npos);
}

// The reason an export failed ends its text; a long directory path must not push it out of the
// box. The text wraps onto the row below; longer still, its beginning gives way.
TEST(ExportResultBox, TheReasonOfAFailureAlwaysShows) {
  const std::string reason = "Permission denied (os error 13)";
  const std::string dir = "/tmp/" + std::string(40, 'd') + "/ro";
  // `fits` is 7 + 48 + 35 + 2 + 31 = 123 characters. That is more than one 68-cell row but fits
  // within two (136). `deep` is 283 characters, which is more than two rows can hold.
  const std::string fits = "create " + dir + "/drox-logs-2026-12-11T07-05-24Z.txt: " + reason;
  const std::string deep = "create /tmp/" + std::string(200, 'd') + "/ro/drox-logs-2026-12-11T07-05-24Z.txt: " + reason;
  for (uint16_t width : {uint16_t{80}, uint16_t{200}}) {
    Buffer buf(Rect{0, 0, width, 24});
    render_export_result(buf, buf.area(), ExportResultModal{"LOGS", "", 0, fits});
    // The 78-wide box is centred: at width 80 it starts at column 1, and at width 200 at column
    // 61. Column left + 9 is the first text cell after the border and "  err   ".
    const uint16_t left = static_cast<uint16_t>((width - 78) / 2);
    const std::string first = buf.row_text(9);
    const std::string second = buf.row_text(10);
    EXPECT_NE(first.find("│  err   create /tmp/dddd"), std::string::npos) << first;
    EXPECT_NE(second.find(reason), std::string::npos) << second;
    EXPECT_EQ(buf.at(left + 9, 10).fg, palette::kAlert);
    // The two rows hold the whole text, in order.
    const auto inside = [&](const std::string& row) { return row.substr(row.find("│") + 3 + 8, 68); };
    std::string joined = inside(first) + inside(second);
    while (!joined.empty() && joined.back() == ' ') joined.pop_back();
    EXPECT_EQ(joined, fits);

    render_export_result(buf, buf.area(), ExportResultModal{"LOGS", "", 0, deep});
    // When the text is too long, its start gives way to "…" so that the filename and the reason
    // stay whole on the second row.
    EXPECT_NE(buf.row_text(9).find("│  err   …ddd"), std::string::npos) << buf.row_text(9);
    EXPECT_NE(buf.row_text(10).find("drox-logs-2026-12-11T07-05-24Z.txt: " + reason), std::string::npos)
        << buf.row_text(10);
    EXPECT_NE(buf.row_text(11).find("nothing was written to disk."), std::string::npos);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
