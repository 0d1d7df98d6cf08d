/*
 * Decides at start-up whether the console may run, which needs a terminal on both standard streams
 * or the override, and builds a refusal that names the stream that is not a terminal and what
 * would happen.
 */
#include "drox/src/terminal_check.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qel::drox {

// Any non-empty value switches the test off, "0" included.
bool allow_non_tty(const char* env_value) { return env_value != nullptr && env_value[0] != '\0'; }

std::string refusal_text(bool stdin_is_tty, bool stdout_is_tty) {
  std::string_view which;
  std::string_view consequence;
  if (!stdin_is_tty && !stdout_is_tty) {
    which = "stdin and stdout";
    consequence = "it would emit terminal control sequences into a pipe and wait for keystrokes that cannot arrive";
  } else if (!stdin_is_tty) {
    which = "stdin";
    consequence =
        "the interface would draw correctly and then wait for keystrokes that cannot arrive, because stdin is not a "
        "keyboard";
  } else {
    // Reached with stdin a terminal, so stdout is the one that is not.
    which = "stdout";
    consequence =
        "it would emit terminal control sequences into a pipe and then wait for keystrokes nobody is there to send";
  }
  return fmt::format(
      "qel-drox: {} is not a terminal, refusing to start.\n"
      "\n"
      "Drox is an interactive TUI. Started like this, {} \u2014 an unattended hang, not an error.\n"
      "\n"
      "Run it in a terminal, or set {}=1 if you really do mean it (a recording harness, say).\n",
      which, consequence, kAllowNonTtyEnv);
}

std::optional<EarlyExit> check_terminal(bool stdin_is_tty, bool stdout_is_tty, const char* allow_env_value) {
  // The override is checked first, so when it is set no descriptor is tested; a refusal goes to
  // standard error with status 1.
  if (allow_non_tty(allow_env_value) || (stdin_is_tty && stdout_is_tty)) return std::nullopt;
  return EarlyExit{EarlyExit::Stream::Err, refusal_text(stdin_is_tty, stdout_is_tty), 1};
}

}  // namespace qel::drox
