/*
 * Builds a key's readable text. Modifier prefixes come in the fixed order Ctrl, Alt, Super, Shift,
 * followed by the character, the F number or the code's name.
 */
#include "drox/src/term/key.hpp"

#include <fmt/format.h>

namespace qel::drox::term {
namespace {

const char* code_name(KeyCode code) {
  switch (code) {
    case KeyCode::Char: return "Char";
    case KeyCode::Enter: return "Enter";
    case KeyCode::Tab: return "Tab";
    case KeyCode::BackTab: return "BackTab";
    case KeyCode::Backspace: return "Backspace";
    case KeyCode::Esc: return "Esc";
    case KeyCode::Up: return "Up";
    case KeyCode::Down: return "Down";
    case KeyCode::Left: return "Left";
    case KeyCode::Right: return "Right";
    case KeyCode::Home: return "Home";
    case KeyCode::End: return "End";
    case KeyCode::PageUp: return "PageUp";
    case KeyCode::PageDown: return "PageDown";
    case KeyCode::Insert: return "Insert";
    case KeyCode::Delete: return "Delete";
    case KeyCode::F: return "F";
    case KeyCode::Paste: return "Paste";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

}  // namespace

std::string Key::text() const {
  std::string out;
  if (has(mods::kCtrl)) out += "Ctrl+";
  if (has(mods::kAlt)) out += "Alt+";
  if (has(mods::kSuper)) out += "Super+";
  if (has(mods::kShift)) out += "Shift+";
  switch (code) {
    case KeyCode::Char:
      // Printable ASCII except space is shown as itself. Space and anything else is shown in hex,
      // so é (0xE9) becomes "U+00E9" and space becomes "U+0020".
      if (ch > 0x20 && ch < 0x7F) {
        out += static_cast<char>(ch);
      } else {
        out += fmt::format("U+{:04X}", static_cast<uint32_t>(ch));
      }
      break;
    // For example, f = 5 gives "F5".
    case KeyCode::F: out += fmt::format("F{}", f); break;
    default: out += code_name(code); break;
  }
  return out;
}

}  // namespace qel::drox::term
