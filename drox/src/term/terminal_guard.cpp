#include "drox/src/term/terminal_guard.hpp"

#include "drox/src/term/output.hpp"
#include "drox/src/term/sequences.hpp"

#include <utility>

namespace qel::drox::term {

Result<TerminalGuard, TermError> TerminalGuard::take(int in_fd, int out_fd) {
  auto raw = RawMode::enter(in_fd);
  if (!raw) return Err{raw.error()};
  if (auto written = write_all(out_fd, kEnterAlternateScreen); !written) {
    (void)raw->leave();
    return Err{written.error()};
  }
  return TerminalGuard(std::move(*raw), out_fd);
}

TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept
    : raw_(std::move(other.raw_)), out_fd_(other.out_fd_), restored_(std::exchange(other.restored_, true)) {}

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& other) noexcept {
  if (this != &other) {
    (void)restore();
    raw_ = std::move(other.raw_);
    out_fd_ = other.out_fd_;
    restored_ = std::exchange(other.restored_, true);
  }
  return *this;
}

Status<TermError> TerminalGuard::restore() {
  if (restored_ || !raw_) return Unit{};
  restored_ = true;
  if (auto left = raw_->leave(); !left) return left;
  return write_all(out_fd_, kLeaveAlternateScreen);
}

}  // namespace qel::drox::term
