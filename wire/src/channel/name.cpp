#include "wire/src/channel/name.hpp"

#include "wire/src/utf8.hpp"

#include <fmt/format.h>

namespace qel::wire {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/';
}

// Characters shown as an escape rather than as themselves: controls, and invisible formatting
// characters that would hide in a message.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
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

// 'c' with escapes, as a character literal.
std::string char_literal(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

// "text" with escapes, as a string literal. `text` is valid UTF-8 here.
std::string string_literal(std::string_view text) {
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

}  // namespace

std::string ChannelNameError::text() const {
  switch (kind) {
    case Kind::Empty: return "channel name is empty";
    case Kind::TooLong: return fmt::format("channel name is too long (max {} bytes)", kMaxChannelNameLen);
    case Kind::InvalidChar: return fmt::format("invalid character {} in channel name", char_literal(character));
    case Kind::InvalidFormat: return fmt::format("invalid channel name: {}", detail);
    case Kind::AlreadyExists: return "channel already exists";
  }
  return "unknown channel name error";
}

std::string ChannelNameError::debug(bool pretty) const {
  const auto with = [&](std::string_view variant, const std::string& payload) {
    return pretty ? fmt::format("{}(\n    {},\n)", variant, payload) : fmt::format("{}({})", variant, payload);
  };
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return "TooLong";
    case Kind::InvalidChar: return with("InvalidChar", char_literal(character));
    case Kind::InvalidFormat: return with("InvalidFormat", string_literal(detail));
    case Kind::AlreadyExists: return "AlreadyExists";
  }
  return "Unknown";
}

Result<ChannelName, ChannelNameError> validate_channel_name(std::string_view name) {
  if (name.empty()) return Err{ChannelNameError::empty()};
  if (name.size() > kMaxChannelNameLen) return Err{ChannelNameError::too_long()};
  if (name.front() == '/' || name.back() == '/') {
    return Err{ChannelNameError::invalid_format("must not start or end with '/'")};
  }
  if (name.find("//") != std::string_view::npos) return Err{ChannelNameError::invalid_format("must not contain '//'")};

  size_t pos = 0;
  while (pos < name.size()) {
    const auto c = next_utf8_char(name, pos);
    if (!c) return Err{ChannelNameError::invalid_char(kReplacement)};
    if (*c >= 'A' && *c <= 'Z') {
      return Err{ChannelNameError::invalid_format(fmt::format(
          "uppercase character {} not allowed \xE2\x80\x94 channel names are lowercase only", char_literal(*c)))};
    }
    if (!allowed(*c)) return Err{ChannelNameError::invalid_char(*c)};
  }

  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") {
      return Err{ChannelNameError::invalid_format(fmt::format("segment {} is reserved", string_literal(segment)))};
    }
    start = end + 1;
  }

  return ChannelName(std::make_shared<const std::string>(name));
}

}  // namespace qel::wire
