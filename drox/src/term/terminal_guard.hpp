#pragma once
// Taking over the terminal and giving it back: raw mode on the input, then the alternate screen
// and bracketed paste on the output; given back in the opposite order (raw mode left, then
// bracketed paste off and the main screen shown). An input that is not a terminal (a pipe or a
// file, allowed by the operator's override) is read as it is: no raw mode to enter or leave.
//
// The cursor is not part of the guard: whoever hides it while drawing shows it again (see
// `widgets::Screen`). Move-only; one owner.

#include "drox/src/term/raw_mode.hpp"
#include "drox/src/term/term_error.hpp"
#include "wire/src/result.hpp"

#include <optional>

namespace qel::drox::term {

class TerminalGuard {
 public:
  // Enters raw mode on `in_fd` when it is a terminal, then writes the alternate-screen and
  // bracketed-paste sequences to `out_fd` and flushes. A failed write leaves raw mode again
  // before the error is returned.
  static Result<TerminalGuard, TermError> take(int in_fd, int out_fd);

  TerminalGuard(TerminalGuard&& other) noexcept;
  TerminalGuard& operator=(TerminalGuard&& other) noexcept;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard() { (void)restore(); }

  // Leaves raw mode; only if that worked, writes the bracketed-paste-off and leave-alternate-
  // screen sequences and flushes. After the first call (whatever its outcome) later calls do
  // nothing and succeed.
  Status<TermError> restore();

 private:
  TerminalGuard(std::optional<RawMode> raw, int out_fd) : raw_(std::move(raw)), out_fd_(out_fd) {}

  std::optional<RawMode> raw_;  // none when the input is not a terminal
  int out_fd_ = -1;
  bool restored_ = false;  // also true once moved from
};

}  // namespace qel::drox::term
