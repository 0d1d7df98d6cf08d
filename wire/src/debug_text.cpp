#include "wire/src/debug_text.hpp"

#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qel::wire {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Characters shown as an escape rather than as themselves: controls, and invisible formatting
// characters that would hide in a message.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}

// Appends `c` as it reads inside a quoted literal delimited by `quote`.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (shown_escaped(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string debug_char_literal(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string debug_string_literal(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_utf8_char(text, pos);
    if (!c) {
      append_escaped(out, kReplacement, '"');
      ++pos;
      continue;
    }
    append_escaped(out, *c, '"');
  }
  out += '"';
  return out;
}

}  // namespace qel::wire
