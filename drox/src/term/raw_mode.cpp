/*
 * Switches a terminal to raw mode and restores it. `enter` saves the current settings, applies
 * cfmakeraw with VMIN 1 and VTIME 0 (a read waits for at least one byte) and retries on EINTR. The
 * object owns the saved copy, and `leave` restores it once.
 */
#include "drox/src/term/raw_mode.hpp"

#include <cerrno>
#include <utility>

namespace qel::drox::term {

Status<TermError> restore_settings(int fd, const termios& saved) {
  while (::tcsetattr(fd, TCSANOW, &saved) != 0) {
    if (errno != EINTR) return TermError::from_errno("tcsetattr");
  }
  return Unit{};
}

Result<RawMode, TermError> RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Err{TermError::from_errno("tcgetattr")};
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  while (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (errno != EINTR) return Err{TermError::from_errno("tcsetattr")};
  }
  return RawMode(fd, saved);
}

// The moved-from object gets -1, so its destructor restores nothing.
RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)leave();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

RawMode::~RawMode() { (void)leave(); }

Status<TermError> RawMode::leave() {
  if (fd_ < 0) return Unit{};
  // `fd_` is cleared before restoring, so later calls return success even if this restore fails.
  const int fd = std::exchange(fd_, -1);
  return restore_settings(fd, saved_);
}

}  // namespace qel::drox::term
