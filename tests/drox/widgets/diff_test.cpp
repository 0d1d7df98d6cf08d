/*
 * Tests how frames reach the terminal. append_diff turns the cells that differ between two Buffers
 * into 1-based cursor moves (ESC[row;colH), SGR style sequences and glyph bytes. append_sgr writes
 * only the attributes that differ between two pens. Screen writes each frame to a file descriptor:
 * a full clear-and-draw on the first frame, on a new size or after invalidate, and only the diff
 * otherwise. The Screen test reads its output from a nonblocking pipe, so each read_all returns
 * exactly what the previous draw wrote.
 */
#include "drox/src/widgets/diff.hpp"
#include "drox/src/widgets/screen.hpp"

#include "wire/src/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

constexpr Color kTitle = Color::rgb(186, 255, 90);
constexpr Color kBorder = Color::rgb(50, 50, 50);

// append_diff appends to its output, so each comparison starts from a fresh string.
std::string diff(const Buffer& a, const Buffer& b) {
  std::string out;
  append_diff(a, b, out);
  return out;
}

TEST(Diff, OneChangedCellIsReachedWithOneMoveAndWrittenAlone) {
  Buffer before(Rect{0, 0, 200, 60});
  before.put_str(0, 0, std::string(200, 'x'), {});
  Buffer after = before;
  EXPECT_EQ(diff(before, after), "");
  after.put_str(5, 3, "Q", {});
  // The 0-based cell (5, 3) becomes row 4, column 6. The default style needs no SGR bytes around
  // the glyph.
  EXPECT_EQ(diff(before, after), "\x1b[4;6HQ");
  after.put_str(199, 59, "Z", {});
  // Both edits still show because the comparison is always against `before`. They come out in row
  // order, and the last cell (199, 59) becomes 60;200.
  EXPECT_EQ(diff(before, after), "\x1b[4;6HQ\x1b[60;200HZ");
}

TEST(Diff, ARgbColourWithBoldIsOneSgrSequence) {
  Buffer before(Rect{0, 0, 10, 1});
  Buffer after = before;
  after.put_str(2, 0, "▶", Style{.fg = kTitle, .bold = true});
  // Bold and the RGB foreground are joined in one SGR, 1;38;2;186;255;90. After the glyph, 22
  // (bold off) and 39 (default foreground) leave the terminal in the default style.
  EXPECT_EQ(diff(before, after), "\x1b[1;3H\x1b[1;38;2;186;255;90m▶\x1b[22;39m");
}

TEST(Diff, SgrNamesOnlyWhatChanges) {
  struct Case {
    Pen from;
    Pen to;
    std::string bytes;
  };
  // Each pen here is {foreground, background, bold}. The reset codes are 22 for bold, 39 for the
  // foreground and 49 for the background, and an unchanged pen writes nothing.
  const std::vector<Case> table = {
      {{}, {}, ""},
      {{}, {kTitle, {}, true}, "\x1b[1;38;2;186;255;90m"},
      {{kTitle, {}, true}, {kBorder, {}, true}, "\x1b[38;2;50;50;50m"},
      {{kTitle, {}, true}, {kTitle, {}, false}, "\x1b[22m"},
      {{kTitle, {}, false}, {}, "\x1b[39m"},
      {{}, {{}, Color::rgb(0, 0, 0), false}, "\x1b[48;2;0;0;0m"},
      {{kTitle, kBorder, true}, {}, "\x1b[22;39;49m"},
  };
  for (const auto& c : table) {
    std::string out;
    append_sgr(out, c.from, c.to);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Diff, RunsAndShortGapsShareOneMove) {
  Buffer before(Rect{0, 0, 20, 2});
  Buffer after = before;
  after.put_str(3, 0, "ab", {});
  after.put_str(8, 0, "c", {});   // a gap of 3 unchanged blanks in the same looks: written over
  after.put_str(18, 0, "d", {});  // a gap of 9: a move
  // "ab" fills columns 3 and 4, and the blanks at 5 to 7 plus "c" follow without a move. "d" at
  // column 18 gets its own move to 1;19.
  EXPECT_EQ(diff(before, after), "\x1b[1;4Hab   c\x1b[1;19Hd");

  // A gap whose cells would need another style is jumped.
  Buffer styled = before;
  styled.put_str(0, 1, "x", {});
  styled.set_style(Rect{1, 1, 1, 1}, Style{.fg = kTitle});
  Buffer styled_after = styled;
  styled_after.put_str(0, 1, "y", {});
  styled_after.put_str(2, 1, "z", {});
  // Cell (1, 1) carries kTitle, so writing over it would need two style switches. The diff moves
  // straight to column 3 (2;3) instead.
  EXPECT_EQ(diff(styled, styled_after), "\x1b[2;1Hy\x1b[2;3Hz");

  // After the last column the next change always moves, also on the next row.
  Buffer edge_after = before;
  edge_after.put_str(19, 0, "e", {});
  edge_after.put_str(0, 1, "f", {});
  // Column 19 is written at 1;20, and "f" still gets an explicit move to 2;1.
  EXPECT_EQ(diff(before, edge_after), "\x1b[1;20He\x1b[2;1Hf");
}

TEST(Diff, AWideGlyphCoversItsContinuation) {
  Buffer before(Rect{0, 0, 6, 1});
  before.put_str(0, 0, "abcdef", {});
  Buffer after = before;
  after.put_str(1, 0, "界", {});
  // The wide glyph fills columns 1 and 2. The old "c" under its continuation cell is not written
  // separately, so one move and one glyph suffice.
  EXPECT_EQ(diff(before, after), "\x1b[1;2H界");
  // The glyph replaced by two narrow ones: both cells are written.
  Buffer back = after;
  back.put_str(1, 0, "xy", {});
  EXPECT_EQ(diff(after, back), "\x1b[1;2Hxy");
}

TEST(Screen, DrawsFullFramesOnANewSizeAndChangesOtherwise) {
  int fds[2];
  // O_NONBLOCK lets read_all stop when the pipe is empty instead of blocking.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  term::Size size{10, 3};
  auto read_all = [&] {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  {
    // The size callback reads `size` by reference, so reassigning it later changes what the next
    // draw sees.
    Screen screen(w.get(), [&] { return Result<term::Size, term::TermError>(size); });
    auto frame = [](Buffer& buf) {
      buf.put_str(0, 0, "top", Style{.fg = kTitle});
      buf.put_str(0, buf.area().height - 1, "end", {});
    };
    ASSERT_TRUE(screen.draw(frame).ok());
    // The first frame hides the cursor (?25l), resets the style and clears the screen. It then
    // writes only the non-blank text, "top" in kTitle at 1;1 and "end" on row 3.
    EXPECT_EQ(read_all(), "\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;186;255;90mtop\x1b[3;1H\x1b[39mend");
    EXPECT_EQ(screen.current().row_text(0), "top       ");
    ASSERT_TRUE(screen.draw(frame).ok());
    // An identical frame produces no bytes at all.
    EXPECT_EQ(read_all(), "");
    size = term::Size{4, 2};
    ASSERT_TRUE(screen.draw(frame).ok());
    // At 4 × 2 the frame is redrawn in full with "end" on row 2, and the cursor is not hidden a
    // second time.
    EXPECT_EQ(read_all(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;186;255;90mtop\x1b[2;1H\x1b[39mend");
    screen.invalidate();
    ASSERT_TRUE(screen.draw(frame).ok());
    // invalidate forces a full redraw even though the size has not changed.
    EXPECT_EQ(read_all().substr(0, 8), "\x1b[0m\x1b[2J");
  }
  // Destroying the Screen shows the cursor again.
  EXPECT_EQ(read_all(), "\x1b[?25h");
}

TEST(Screen, ASizeQueryErrorIsReturned) {
  Screen screen(-1, [] { return Result<term::Size, term::TermError>(term::TermError::os("terminal size", ENOTTY)); });
  auto drawn = screen.draw([](Buffer&) {});
  ASSERT_FALSE(drawn.ok());
  // The callback's error comes back unchanged from draw, including its errno.
  EXPECT_EQ(drawn.error().os_error, ENOTTY);
}

}  // namespace
}  // namespace qel::drox::widgets
