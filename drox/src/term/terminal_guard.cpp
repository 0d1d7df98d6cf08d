/*
 * Takes over the terminal and gives it back through a move-only guard whose restore runs once,
 * from restore() or from the destructor.
 */
#include "drox/src/term/terminal_guard.hpp"

#include "drox/src/term/output.hpp"
#include "drox/src/term/sequences.hpp"

#include <string>
#include <unistd.h>
#include <utility>

namespace qel::drox::term {

namespace {

// kGiveBack lists the same modes in reverse, so bracketed paste is switched off while the
// alternate screen is still shown.
const std::string kTake = std::string(kEnterAlternateScreen) + std::string(kEnableBracketedPaste);
const std::string kGiveBack = std::string(kDisableBracketedPaste) + std::string(kLeaveAlternateScreen);

}  // namespace

Result<TerminalGuard, TermError> TerminalGuard::take(int in_fd, int out_fd) {
  std::optional<RawMode> raw;
  if (::isatty(in_fd) == 1) {
    auto entered = RawMode::enter(in_fd);
    if (!entered) return Err{entered.error()};
    raw.emplace(std::move(*entered));
  }
  if (auto written = write_all(out_fd, kTake); !written) {
    // The error from leaving raw mode is dropped, so the caller sees the write failure that caused
    // the undo.
    if (raw) (void)raw->leave();
    return Err{written.error()};
  }
  return TerminalGuard(std::move(raw), out_fd);
}

// The moved-from guard is marked restored, so its destructor leaves the terminal alone.
TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept
    : raw_(std::move(other.raw_)), out_fd_(other.out_fd_), restored_(std::exchange(other.restored_, true)) {}

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& other) noexcept {
  if (this != &other) {
    (void)restore();
    // restore() above has already given back this guard's terminal before it takes over the
    // other's.
    raw_ = std::move(other.raw_);
    out_fd_ = other.out_fd_;
    restored_ = std::exchange(other.restored_, true);
  }
  return *this;
}

Status<TermError> TerminalGuard::restore() {
  if (restored_) return Unit{};
  // Set before trying, so a failed restore is not attempted again by the destructor.
  restored_ = true;
  if (raw_) {
    if (auto left = raw_->leave(); !left) return left;
  }
  return write_all(out_fd_, kGiveBack);
}

}  // namespace qel::drox::term
