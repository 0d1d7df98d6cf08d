// The parameter box read back from the cell buffer: its two tones, the live preview, a stored
// error, the range line and a small frame.

#include "drox/src/widgets/param_input.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

using qel::test::cells_text;
using qel::test::find_in_row;

// 64 × 14 on 80 × 24: column 8, row 5; inner rows 6..17.
constexpr uint16_t kTop = 5;

TEST(ParamInputBox, TheFreezeBoxPreviewsWithoutTestingTheRange) {
  Buffer buf(Rect{0, 0, 80, 24});
  // With no target, the box shows the freeze-cluster parameter. The text is "90m" and there is no
  // stored error.
  render_param_input(buf, buf.area(), std::nullopt, "90m", std::nullopt);
  EXPECT_EQ(cells_text(buf, 8, kTop, 20), "┌ ❄ ICE  PARAMETER ─");
  EXPECT_EQ(cells_text(buf, 71, kTop + 13, 1), "┘");
  EXPECT_EQ(buf.at(8, kTop).fg, palette::kAlert);
  EXPECT_NE(buf.row_text(kTop + 1).find("ICE  freeze cluster"), std::string::npos);
  // Wider than the box's 62 columns: wrapped onto the blank row below, both halves centred.
  EXPECT_NE(buf.row_text(kTop + 2).find("│             global placement freeze — auto-thaws             │"),
            std::string::npos)
      << buf.row_text(kTop + 2);
  EXPECT_NE(buf.row_text(kTop + 3).find("after TTL or on manual thaw"), std::string::npos) << buf.row_text(kTop + 3);
  // The wrapped second half of the description is muted.
  EXPECT_EQ(buf.at(*find_in_row(buf, kTop + 3, "after"), kTop + 3).fg, palette::kMuted);
  // In "> 90m_", ">" is at offset 0, the typed text at offset 2 and the "_" cursor at offset 5.
  // The text is bold kTitle, and the marker and cursor take the box's alert tone.
  const uint16_t prompt = *find_in_row(buf, kTop + 4, "> 90m_");
  EXPECT_EQ(buf.at(prompt, kTop + 4).fg, palette::kAlert);
  EXPECT_EQ(buf.at(prompt + 2, kTop + 4).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(prompt + 2, kTop + 4).bold);
  EXPECT_EQ(buf.at(prompt + 5, kTop + 4).fg, palette::kAlert);
  // 90m is previewed as 1h 30m 0s even though it lies outside the 5s .. 30m 0s range shown below.
  const uint16_t preview = *find_in_row(buf, kTop + 5, "= 1h 30m 0s");
  EXPECT_EQ(buf.at(preview, kTop + 5).fg, palette::kMuted);
  EXPECT_NE(buf.row_text(kTop + 7).find("accepts s / m / h  ·  range 5s .. 30m 0s"), std::string::npos);
  EXPECT_NE(buf.row_text(kTop + 12).find("[Enter] commit    [Esc] cancel    [Backspace] erase"), std::string::npos);
}

TEST(ParamInputBox, TheDrainBoxIsAmberWithItsTarget) {
  Buffer buf(Rect{0, 0, 80, 24});
  // Passing a target switches to the drain box, in kWarn instead of kAlert.
  render_param_input(buf, buf.area(), std::string_view("0x1.local"), "5m", std::nullopt);
  EXPECT_EQ(cells_text(buf, 8, kTop, 15), "┌ · PARAMETER ─");
  EXPECT_EQ(buf.at(8, kTop).fg, palette::kWarn);
  const uint16_t head = *find_in_row(buf, kTop + 1, "drain  0x1.local");
  EXPECT_EQ(buf.at(head, kTop + 1).fg, palette::kWarn);
  EXPECT_TRUE(buf.at(head, kTop + 1).bold);
  EXPECT_NE(buf.row_text(kTop + 2).find("window for the placement controller to relocate workload"), std::string::npos);
  // "5m" previews as 5m 0s, and the drain range is 1s .. 24h 0m 0s.
  EXPECT_NE(buf.row_text(kTop + 5).find("= 5m 0s"), std::string::npos);
  EXPECT_NE(buf.row_text(kTop + 7).find("range 1s .. 24h 0m 0s"), std::string::npos);
}

TEST(ParamInputBox, AnUnparsableTextPreviewsNothingUntilAnErrorIsStored) {
  Buffer buf(Rect{0, 0, 80, 24});
  render_param_input(buf, buf.area(), std::nullopt, "1.5h", std::nullopt);
  // The preview row holds nothing but blanks and the side borders.
  EXPECT_EQ(buf.row_text(kTop + 5).find_first_not_of(" │"), std::string::npos) << buf.row_text(kTop + 5);

  // Drawing again with the same text but a stored error puts the error on the preview row.
  render_param_input(buf, buf.area(), std::nullopt, "1.5h", std::string_view("unknown unit '.'; use s / m / h"));
  const uint16_t err = *find_in_row(buf, kTop + 5, "✗ unknown unit '.'; use s / m / h");
  EXPECT_EQ(buf.at(err, kTop + 5).fg, palette::kAlert);
}

TEST(ParamInputBox, ASmallFrameKeepsTheRowsThatFit) {
  Buffer buf(Rect{0, 0, 40, 8});
  render_param_input(buf, buf.area(), std::nullopt, "60s", std::nullopt);
  // On 40 × 8 the box is clamped to 38 × 6 at (1, 1).
  EXPECT_EQ(cells_text(buf, 1, 1, 1), "┌");
  EXPECT_EQ(cells_text(buf, 38, 6, 1), "┘");
  EXPECT_NE(buf.row_text(2).find("ICE  freeze cluster"), std::string::npos);
  // The rows keep their offsets from the top border: the heading is one row below it and the
  // prompt four rows below it, as in the full-size box.
  EXPECT_NE(buf.row_text(5).find("> 60s_"), std::string::npos);
  Buffer tiny(Rect{0, 0, 2, 2});
  // A 2 × 2 frame leaves no room for the box; the call must simply return.
  render_param_input(tiny, tiny.area(), std::nullopt, "", std::nullopt);  // no room: nothing breaks
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
