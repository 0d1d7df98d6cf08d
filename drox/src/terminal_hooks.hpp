#pragma once
// Owning the terminal for the whole process, and the hooks that give it back on a fault.
//
// `take_terminal` puts the terminal into raw mode and onto the alternate screen and records it
// in one process-wide slot; `restore_terminal` gives it back from whichever thread asks first
// (the UI's shutdown or a panic on any thread): raw mode is left, and only if that worked the
// main screen is shown again (ESC "[?1049l") and the cursor made visible. It never fails: a
// failure prints "Failed to restore terminal: {}" on standard error. Once given back, later
// calls do nothing.
//
// The panic hooks chain: `install_error_report` installs the hook that prints the panic report
// (and routes an exception that escapes to std::terminate into a panic); each
// `install_panic_hook` puts a hook on top that restores the terminal, then runs the hook it
// replaced. So a panic while the terminal is owned leaves the shell's terminal in its normal mode,
// with the report below.

#include "drox/src/term/term_error.hpp"
#include "wire/src/result.hpp"

#include <string>
#include <string_view>

namespace qel::drox {

// Raw mode on `in_fd`, the alternate screen on `out_fd`. Taking it twice is a bug.
Status<term::TermError> take_terminal(int in_fd, int out_fd);

// Gives the terminal back if it is owned (see above). Thread-safe.
void restore_terminal();

// Whether the terminal is owned now.
bool terminal_owned();

// The report the error-report hook prints for a panic message.
std::string panic_report(std::string_view message);

void install_error_report();
void install_panic_hook();

}  // namespace qel::drox
