#pragma once
// The error of the terminal layer: a failed system call on the terminal (its step and the
// operating-system error number) or the end of the terminal's input. `text()` is the Display form.

#include <string>

namespace qel::drox::term {

struct TermError {
  enum class Kind {
    Os,          // "{step}: {os error text}"
    InputClosed, // "terminal input closed"
  };

  Kind kind = Kind::Os;
  int os_error = 0;  // errno for Os
  std::string step;  // what was being done, for example "tcsetattr"

  // The error of `step` with the current `errno`.
  static TermError from_errno(std::string step);
  static TermError os(std::string step, int err) { return {Kind::Os, err, std::move(step)}; }
  static TermError input_closed() { return {Kind::InputClosed, 0, {}}; }

  std::string text() const;
  friend bool operator==(const TermError&, const TermError&) = default;
};

}  // namespace qel::drox::term
