#pragma once
// The terminal test at start-up: the console needs a terminal on both standard input and standard
// output, unless QEL_DROX_ALLOW_NON_TTY is set to a non-empty value. Pure: the caller asks the
// descriptors and writes the refusal.

#include "drox/src/command_line.hpp"

#include <optional>
#include <string>

namespace qel::drox {

// Whether the override variable's value (null when unset) switches the test off.
bool allow_non_tty(const char* env_value);

// The refusal for the case; at least one of the two is not a terminal.
std::string refusal_text(bool stdin_is_tty, bool stdout_is_tty);

// The refusal (standard error, status 1) when a descriptor is not a terminal and the override is
// off; nothing when the console may start.
std::optional<EarlyExit> check_terminal(bool stdin_is_tty, bool stdout_is_tty, const char* allow_env_value);

}  // namespace qel::drox
