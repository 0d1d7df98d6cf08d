#pragma once
// The terminal's size in character cells, and the window-size change signal.
//
// `ResizeWatcher` catches SIGWINCH for as long as it lives and turns each signal into a byte on
// a pipe, so a wait on the terminal's input can also wake for a resize. One watcher at a time in
// the process (a second one is a program error); the previous disposition of SIGWINCH comes back
// when it is released. The signal handler only writes to the pipe.

#include "drox/src/term/term_error.hpp"
#include "wire/src/result.hpp"
#include "wire/src/unique_fd.hpp"

#include <signal.h>

#include <cstdint>

namespace qel::drox::term {

struct Size {
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The window size of the terminal on `fd` (TIOCGWINSZ).
Result<Size, TermError> terminal_size(int fd);

// The size frames are drawn at on an output that is not a terminal: `columns` x `lines` (the
// COLUMNS and LINES variables) when both are whole numbers from 1 to 65535, else 80 x 24.
Size non_terminal_size(const char* columns, const char* lines);

class ResizeWatcher {
 public:
  static Result<ResizeWatcher, TermError> install();

  ResizeWatcher(ResizeWatcher&& other) noexcept;
  ResizeWatcher& operator=(ResizeWatcher&&) = delete;
  ResizeWatcher(const ResizeWatcher&) = delete;
  ResizeWatcher& operator=(const ResizeWatcher&) = delete;
  ~ResizeWatcher();

  // Readable after a resize signal, until `take` drains it.
  int fd() const { return read_end_.get(); }
  // Whether a resize signal arrived since the last call; drains the pipe.
  bool take();

 private:
  ResizeWatcher(UniqueFd read_end, UniqueFd write_end, const struct sigaction& previous);

  UniqueFd read_end_;
  UniqueFd write_end_;
  struct sigaction previous_ {};
  bool installed_ = false;  // false once moved from
};

}  // namespace qel::drox::term
