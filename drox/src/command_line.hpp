#pragma once
// The console's command line and its early exits: help, version, an unrecognized argument.
//
// Only the first argument after the program's name is looked at. "-h"/"--help" and
// "-V"/"--version" print to standard output and exit 0; any other first argument (the empty one
// and other letter cases included) prints the usage error to standard error and exits 2; no
// argument starts the console. Pure: the caller writes the text.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::drox {

inline constexpr std::string_view kVersion = "0.37.0";
// Present with a non-empty value (any value, "0" included): start without a terminal.
inline constexpr std::string_view kAllowNonTtyEnv = "QEL_DROX_ALLOW_NON_TTY";

// A text to write and the exit status that follows it.
struct EarlyExit {
  enum class Stream { Out, Err };
  Stream stream = Stream::Out;
  std::string text;  // ends with a line feed
  int status = 0;
  friend bool operator==(const EarlyExit&, const EarlyExit&) = default;
};

std::string version_text();
std::string help_text();
// The usage error for `arg` as the process received it: bytes that are not UTF-8 show as U+FFFD.
std::string unrecognized_argument_text(std::string_view arg);

// What the arguments after the program's name ask for: an early exit, or nothing (start).
std::optional<EarlyExit> check_arguments(std::span<const std::string_view> args);

// `raw` as UTF-8 text, each byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view raw);

// Writes `text` to `fd` in full, ignoring any error (a closed or full standard stream must never
// stop the process).
void write_ignoring_errors(int fd, std::string_view text);

}  // namespace qel::drox
