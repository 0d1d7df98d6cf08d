#pragma once
// A key press as the console's key layers see it: a named key or a character, with modifier
// flags (and, from the key decoder only, the mark of a bracketed paste). Upper- and lower-case
// letters are distinct characters; Shift is reported only where the terminal says so explicitly
// (BackTab, modified arrows and function keys, extended key reports).

#include <cstdint>
#include <string>

namespace qel::drox::term {

enum class KeyCode : uint8_t {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,      // a function key, numbered in `Key::f`
  Paste,  // a bracketed paste, whose text is not kept: the input wait makes it a Paste event
};

namespace mods {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kCtrl = 4;
inline constexpr uint8_t kSuper = 8;
}  // namespace mods

// Terminals that report key events say whether a key went down, repeats or came up; every other
// key is a press.
enum class KeyKind : uint8_t { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;   // the character of a Char key: a Unicode scalar value, never a control character
  uint8_t f = 0;     // the number of an F key (1 and up)
  uint8_t mods = 0;  // the `mods::` flags
  KeyKind kind = KeyKind::Press;

  static Key character(char32_t c, uint8_t m = mods::kNone) { return Key{KeyCode::Char, c, 0, m}; }
  static Key named(KeyCode code, uint8_t m = mods::kNone) { return Key{code, 0, 0, m}; }
  static Key function(uint8_t n, uint8_t m = mods::kNone) { return Key{KeyCode::F, 0, n, m}; }

  bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
  bool has(uint8_t m) const { return (mods & m) == m; }

  // A readable form for messages and test output: "Ctrl+Alt+q", "F5", "Shift+BackTab", "U+00E9".
  std::string text() const;

  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace qel::drox::term
