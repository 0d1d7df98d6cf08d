#pragma once
// The control sequences the console writes to take over and give back the terminal.

#include <string_view>

namespace qel::drox::term {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
// Clears the whole screen (the cursor stays where it is).
inline constexpr std::string_view kClearScreen = "\x1b[2J";
// Back to the terminal's default colours and no bold.
inline constexpr std::string_view kResetStyle = "\x1b[0m";

}  // namespace qel::drox::term
