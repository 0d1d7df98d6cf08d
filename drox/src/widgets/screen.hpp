#pragma once
// The terminal object the UI loop draws through: it keeps the last frame's cells, sizes each new
// frame to the terminal, lets a render callback draw the whole frame into a blank buffer, and
// writes only the difference.
//
// The cursor is hidden with the first frame and shown again when the screen is released (a
// failure to show it prints "Failed to show the cursor: {}" on standard error). A new terminal
// size, the first frame and any frame after a failed write clear the screen and redraw every
// cell. Not thread-safe; one owner.

#include "drox/src/term/output.hpp"
#include "drox/src/term/size.hpp"
#include "drox/src/term/term_error.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "wire/src/result.hpp"

#include <functional>
#include <utility>

namespace qel::drox::widgets {

class Screen {
 public:
  using SizeQuery = std::function<Result<term::Size, term::TermError>()>;

  // Draws on `out_fd`, reading the size from it.
  explicit Screen(int out_fd);
  // Draws on `out_fd` with the sizes `size` reports (a test's fake terminal).
  Screen(int out_fd, SizeQuery size);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen();

  // Draws one frame: `render(Buffer&)` fills it. A size-query or write error is returned.
  template <typename Render>
  Status<term::TermError> draw(Render&& render) {
    if (auto ready = begin_frame(); !ready) return ready;
    std::forward<Render>(render)(next_);
    return end_frame();
  }

  // Shows the cursor now, if it is hidden.
  Status<term::TermError> show_cursor();
  // The next frame redraws every cell (something else wrote to the screen).
  void invalidate() { full_redraw_ = true; }

  // The last frame drawn.
  const Buffer& current() const { return prev_; }
  term::Size size() const { return size_; }

 private:
  Status<term::TermError> begin_frame();
  Status<term::TermError> end_frame();

  term::OutputWriter out_;
  SizeQuery query_size_;
  term::Size size_;
  Buffer prev_;
  Buffer next_;
  bool full_redraw_ = true;
  bool cursor_hidden_ = false;
};

}  // namespace qel::drox::widgets
