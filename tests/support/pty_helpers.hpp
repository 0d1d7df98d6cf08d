#pragma once
// Helpers for tests that drive a pseudo-terminal.

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qel::test {

// Reads from `fd` until `want` has been seen, the other side closed, or `limit` passed; returns all
// that was read.
std::string read_until(int fd, std::string_view want, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether two terminal settings are the same (flags, control characters and speeds).
bool same_terminal_settings(const termios& a, const termios& b);

}  // namespace qel::test
