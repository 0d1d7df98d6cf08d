#pragma once
// The control sequences the console writes to take over and give back the terminal.

#include <string_view>

namespace qel::drox::term {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
// Bracketed paste: the terminal wraps pasted text in kPasteStart ... kPasteEnd instead of typing it.
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
// Clears the whole screen (the cursor stays where it is).
inline constexpr std::string_view kClearScreen = "\x1b[2J";
// Back to the terminal's default colours and no bold.
inline constexpr std::string_view kResetStyle = "\x1b[0m";

}  // namespace qel::drox::term
