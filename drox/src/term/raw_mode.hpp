#pragma once
// Raw mode on a terminal: no echo, no line editing, no signals from keys (Ctrl+C arrives as a
// key), no output processing, bytes delivered one at a time.
//
// `RawMode::enter` saves the terminal's settings and switches it to raw mode; `leave` (and the
// destructor) put the saved settings back exactly. A panic hook that cannot reach the object
// copies `saved()` beforehand and calls `restore_settings` itself. Move-only; one owner.

#include "drox/src/term/term_error.hpp"
#include "wire/src/result.hpp"

#include <termios.h>

namespace qel::drox::term {

// Puts `saved` back on the terminal `fd` at once.
Status<TermError> restore_settings(int fd, const termios& saved);

class RawMode {
 public:
  static Result<RawMode, TermError> enter(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the saved settings back. Later calls do nothing and succeed.
  Status<TermError> leave();
  bool active() const { return fd_ >= 0; }
  const termios& saved() const { return saved_; }

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  int fd_ = -1;  // -1 once left or moved from
  termios saved_{};
};

}  // namespace qel::drox::term
