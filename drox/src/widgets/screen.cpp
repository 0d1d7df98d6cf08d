/*
 * Runs the draw cycle. begin_frame sizes both buffers to the terminal and blanks the one the
 * callback draws into; end_frame writes any hide-cursor or clear-screen sequences and the cell
 * diff against the last frame, flushes it, then swaps the buffers so prev_ holds what was sent.
 * full_redraw_ and cursor_hidden_ carry state between frames.
 */
#include "drox/src/widgets/screen.hpp"

#include "drox/src/term/sequences.hpp"
#include "drox/src/widgets/diff.hpp"
#include "wire/src/error_text.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace qel::drox::widgets {

// The size query captures the descriptor by value, so each frame asks the same terminal for its
// size.
Screen::Screen(int out_fd) : Screen(out_fd, [out_fd] { return term::terminal_size(out_fd); }) {}

Screen::Screen(int out_fd, SizeQuery size) : out_(out_fd), query_size_(std::move(size)) {}

Screen::~Screen() {
  // A destructor cannot return the error, so a failed write is reported on standard error instead.
  if (auto shown = show_cursor(); !shown) {
    fmt::print(stderr, "Failed to show the cursor: {}\n", shown.error());
  }
}

Status<term::TermError> Screen::show_cursor() {
  if (!cursor_hidden_) return Unit{};
  cursor_hidden_ = false;
  // Any pending bytes are discarded so that only the show-cursor sequence is flushed here.
  out_.pending().clear();
  out_.append(term::kShowCursor);
  return out_.flush();
}

Status<term::TermError> Screen::begin_frame() {
  auto size = query_size_();
  if (!size) return Err{size.error()};
  // A new size resizes both buffers and forces the next end_frame to clear the screen, because the
  // terminal's old cells no longer line up with the buffers.
  if (!(*size == size_)) {
    size_ = *size;
    const Rect area{0, 0, size_.cols, size_.rows};
    prev_.resize(area);
    next_.resize(area);
    full_redraw_ = true;
  } else {
    // After the last swap, next_ holds the frame before last; resetting it gives the render
    // callback blank cells to draw on.
    next_.reset();
  }
  return Unit{};
}

Status<term::TermError> Screen::end_frame() {
  std::string& out = out_.pending();
  out.clear();
  if (!cursor_hidden_) {
    out += term::kHideCursor;
    cursor_hidden_ = true;
  }
  if (full_redraw_) {
    out += term::kResetStyle;
    out += term::kClearScreen;
    // The screen has just been cleared, so prev_ is blanked to match it; the diff then writes
    // every cell that differs from blank.
    prev_.reset();
    full_redraw_ = false;
  }
  append_diff(prev_, next_, out);
  auto written = out_.flush();
  // The swap happens even on failure; full_redraw_ then makes the next frame clear and redraw,
  // since what reached the terminal is unknown.
  std::swap(prev_, next_);
  if (!written) full_redraw_ = true;
  return written;
}

}  // namespace qel::drox::widgets
