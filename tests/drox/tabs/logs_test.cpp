// The LOGS tab: markers, the search rule, the threshold, and the tab read back from the cell
// buffer (matrix line, line format, empty states, footer, a frozen copy, a short body).

#include "drox/src/tabs/logs.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_in_row;

// Builds a log line with optional daemon and node ids and a timestamp in milliseconds; the default
// 0 renders as 00:00:00.000.
LogLine line(uint8_t level, std::string message, std::optional<uint64_t> daemon = std::nullopt,
             std::optional<uint64_t> node = std::nullopt, uint64_t ts = 0) {
  LogLine l;
  l.level = level;
  l.message = std::move(message);
  l.daemon = daemon;
  l.node = node;
  l.ts_ms = ts;
  return l;
}

// Drops trailing blanks; a row of only blanks yields "" because find_last_not_of returns npos and
// npos + 1 wraps to 0.
std::string trimmed(const widgets::Buffer& buf, uint16_t y) {
  std::string row = buf.row_text(y);
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

TEST(LogMarker, LevelFirstThenTheFirstGroupOfWords) {
  struct Case {
    uint8_t level;
    const char* message;
    std::string_view glyph;
    widgets::Color color;
  };
  // The level decides first: level 1 gives the muted dot even for "commit done", 3 gives "▲" and 4
  // gives "✗". At levels 0 and 2 the words pick the glyph, matched without regard to case ("Intent
  // COMMIT"), and "drain started", "drain window open" and "node drained" each get a different
  // one.
  const Case cases[] = {
      {1, "commit done", "·", palette::kMuted},
      {3, "anything", "▲", palette::kWarn},
      {4, "anything", "✗", palette::kAlert},
      {2, "Intent COMMIT", "▶", palette::kAccent},
      {0, "bundle verified", "▶", palette::kAccent},
      {2, "snapshot taken at 5", "↗", palette::kAccent},
      {2, "state restored", "↗", palette::kAccent},
      {2, "node drained", "↘", palette::kInfo},
      {2, "drain started", "↗", palette::kAccent},
      {2, "drain window open", "↻", palette::kInfo},
      {2, "cutover", "↻", palette::kInfo},
      {2, "quiet", "·", palette::kMuted},
  };
  for (const Case& c : cases) {
    const LogMarker m = log_line_marker(line(c.level, c.message));
    EXPECT_EQ(m.glyph, c.glyph) << c.message;
    EXPECT_EQ(m.color, c.color) << c.message;
  }
}

TEST(LogSearch, MessageThenDaemonThenNode) {
  // The search also matches the hex text of the daemon or node id as a substring, so "0x2a" finds
  // daemon 0x2a7 but neither daemon 0x2b nor node 0x3.
  EXPECT_TRUE(log_line_matches(line(2, "x", 0x2a), "0x2a"));
  EXPECT_TRUE(log_line_matches(line(2, "x", std::nullopt, 0x2a), "0x2a"));
  EXPECT_TRUE(log_line_matches(line(2, "x", 0x2a7), "0x2a"));
  EXPECT_FALSE(log_line_matches(line(2, "x", 0x2b, 0x3), "0x2a"));
  // Message matching ignores case, and an empty search matches every line.
  EXPECT_TRUE(log_line_matches(line(2, "Snapshot Taken"), "snapshot"));
  EXPECT_TRUE(log_line_matches(line(2, "x"), ""));
}

TEST(LogThreshold, SelectorAgainstLevel) {
  // rows: level 0..4; columns: selector 1..4.
  const bool expect[5][4] = {{true, false, false, false},
                             {true, false, false, false},
                             {true, true, false, false},
                             {true, true, true, false},
                             {true, true, true, true}};
  // Selector s passes a line of level L when L >= s, except that level 0 passes only at selector
  // 1, like level 1; selector 4 keeps level 4 alone.
  for (uint8_t level = 0; level <= 4; ++level) {
    for (uint8_t selector = 1; selector <= 4; ++selector) {
      EXPECT_EQ(log_line_passes(line(level, "m"), selector, ""), expect[level][selector - 1])
          << int(level) << " " << int(selector);
    }
  }
  // Level 0 has no name: it prints as "?" padded to five cells, in the plain text colour.
  EXPECT_EQ(log_level_name(0), "?    ");
  EXPECT_EQ(log_level_color(0), palette::kText);
  // A whole day added to 09:05:03.007 is dropped, so the time of day is taken modulo 24 hours.
  EXPECT_EQ(log_time_of_day(((9 * 60 + 5) * 60 + 3) * 1000ull + 7 + 86'400'000ull), "09:05:03.007");
}

TEST(LogsTab, MatrixLinesAndFooterOfALiveView) {
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 12});
  const std::vector<LogLine> rows = {line(2, "commit 7", 0x2a, 0x1, ((9 * 60 + 5) * 60 + 3) * 1000ull + 7),
                                     line(1, "debug detail", std::nullopt, 0x1), line(3, "slow", std::nullopt, std::nullopt)};
  // After the rows come the search text, level selector 2 (shown as INFO+), the paused flag, the
  // search-editing flag, and 4 dropped lines for the footer.
  render_logs_tab(buf, buf.area(), rows, "", 2, false, false, 4);
  EXPECT_EQ(trimmed(buf, 0).find("┌▶ LOG.MATRIX──"), 0u);
  // The matrix line fills the 98 inner columns with 50 cells of text and 48 blanks between the
  // borders.
  EXPECT_EQ(trimmed(buf, 1), "│level [INFO+]   match [*]   kind [*]   follow [ON]" + std::string(48, ' ') + "│");
  // x = 8 is the "I" of INFO+, the selected level, drawn title-coloured and bold.
  EXPECT_EQ(buf.at(8, 1).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(8, 1).bold);
  // The list: rows 4..8 inside the block (rows 3..9); the two passing lines from the top.
  EXPECT_EQ(trimmed(buf, 4).find("│  09:05:03.007  INFO   ▶ daemon.0x2a          commit 7"), 0u) << buf.row_text(4);
  EXPECT_EQ(trimmed(buf, 5).find("│  00:00:00.000  WARN   ▲ substrate            slow"), 0u) << buf.row_text(5);
  ASSERT_TRUE(find_in_row(buf, 4, "daemon.0x2a"));
  EXPECT_EQ(buf.at(*find_in_row(buf, 4, "daemon.0x2a"), 4).fg, palette::kAccent);
  EXPECT_EQ(buf.at(*find_in_row(buf, 4, "INFO"), 4).fg, palette::kMuted);
  EXPECT_EQ(buf.at(*find_in_row(buf, 4, "commit"), 4).fg, palette::kText);
  // x = 3 is the first digit of the timestamp, drawn dim; the source is accent, the level muted
  // and the message plain text.
  EXPECT_EQ(buf.at(3, 4).fg, palette::kDim);
  // Footer: the counts left, the keys right-aligned in the last 36 columns.
  EXPECT_EQ(trimmed(buf, 10).find("2/3 lines  ·  live snapshot  ·  4 dropped"), 0u);
  EXPECT_EQ(buf.at(*find_in_row(buf, 10, "4 dropped"), 10).fg, palette::kTitle);
  // On a 100-wide frame the last 36 columns, 64 to 99, hold one blank and then the 35 cells of key
  // hints, so "[" lands at x = 65.
  EXPECT_TRUE(trimmed(buf, 10).ends_with(std::string(36 - 35, ' ') + "[/] search   [f] filter   [p] pause"));
  EXPECT_EQ(*find_in_row(buf, 10, "[/]"), 65);
  // The footer is the last row drawn, so row 11 stays blank.
  EXPECT_EQ(trimmed(buf, 11), "");
}

TEST(LogsTab, EmptyStatesSearchPromptAndFrozenCopy) {
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 14});
  render_logs_tab(buf, buf.area(), {}, "", 2, false, false, 0);
  bool found = false;
  // With no rows at all, the "no log lines yet" text appears somewhere in rows 3 to 11, and the
  // footer in row 12 counts 0/0.
  for (uint16_t y = 3; y < 12; ++y) found |= buf.row_text(y).find("· · · no log lines yet · · ·") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_NE(buf.row_text(12).find("0/0 lines  ·  live snapshot  ·  0 dropped"), std::string::npos);

  const std::vector<LogLine> rows = {line(1, "debug only")};
  buf.reset();
  // A single debug line under selector 2 is hidden by the level alone, so the hint points only at
  // [f].
  render_logs_tab(buf, buf.area(), rows, "", 2, false, false, 0);
  std::string all;
  for (uint16_t y = 0; y < 14; ++y) all += buf.row_text(y) + "\n";
  EXPECT_NE(all.find("no log lines at this threshold"), std::string::npos);
  EXPECT_NE(all.find("press [f] to lower the level filter"), std::string::npos);

  buf.reset();
  // Search "zzz" at selector 1 hides the line by the search alone. With both flags set, the matrix
  // line becomes the search prompt, and the footer says frozen in the warn colour.
  render_logs_tab(buf, buf.area(), rows, "zzz", 1, true, true, 0);
  all.clear();
  for (uint16_t y = 0; y < 14; ++y) all += buf.row_text(y) + "\n";
  EXPECT_NE(all.find("no log lines match the current filters"), std::string::npos);
  EXPECT_NE(all.find("press [/] to edit the search or [f] to lower the level"), std::string::npos);
  EXPECT_NE(buf.row_text(1).find("│/ zzz_    [Enter] commit  [Esc] cancel"), std::string::npos);
  EXPECT_NE(buf.row_text(12).find("0/1 lines  ·  frozen snapshot"), std::string::npos);
  EXPECT_EQ(buf.at(*find_in_row(buf, 12, "frozen"), 12).fg, palette::kWarn);

  buf.reset();
  // Paused without editing keeps the matrix line, now showing DEBUG+, the search between slashes
  // and follow PAUSED.
  render_logs_tab(buf, buf.area(), rows, "Debug", 1, true, false, 0);
  EXPECT_NE(buf.row_text(1).find("level [DEBUG+]   match [/Debug/]   kind [*]   follow [PAUSED]"), std::string::npos);
}

TEST(LogsTab, TheNewestLinesThatFitAndALongSourceIsNotCut) {
  std::vector<LogLine> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(line(2, "line " + std::to_string(i)));
  rows.push_back(line(2, "tail", 0xffffffffffffffffull));
  widgets::Buffer buf(widgets::Rect{0, 0, 90, 12});
  render_logs_tab(buf, buf.area(), rows, "", 2, false, false, 0);
  // Five lines fit (rows 4..8): lines 26..29 and the tail.
  EXPECT_NE(buf.row_text(4).find("line 26"), std::string::npos);
  // The 16 hex digits of 0xffffffffffffffff give the longest daemon label, and the message still
  // starts two blanks after it.
  EXPECT_NE(buf.row_text(8).find("daemon.0xffffffffffffffff  tail"), std::string::npos);
  EXPECT_NE(buf.row_text(10).find("31/31 lines"), std::string::npos);

  // A body too short for the list still counts every passing row.
  widgets::Buffer shortbuf(widgets::Rect{0, 0, 90, 7});
  // On a 7-row frame the footer moves up to row 5 and still counts 31/31.
  render_logs_tab(shortbuf, shortbuf.area(), rows, "", 2, false, false, 0);
  EXPECT_NE(shortbuf.row_text(5).find("31/31 lines"), std::string::npos);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
