/*
 * Validates channel names and formats their errors. A valid name is non-empty, at most
 * kMaxChannelNameLen bytes, neither starts nor ends with '/', has no "//", uses only lowercase
 * ASCII letters, digits, '-', '.', '_' and '/', and has no segment that is "." or "..". The checks
 * run in that order, and the first one broken is reported. validate_channel_name wraps an accepted
 * name in a shared immutable string.
 */
#include "wire/src/channel/name.hpp"

#include "wire/src/debug_text.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

namespace qel::wire {
namespace {

// Reported as the invalid character when the bytes do not decode as UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/';
}

}  // namespace

std::string ChannelNameError::text() const {
  switch (kind) {
    case Kind::Empty: return "channel name is empty";
    case Kind::TooLong: return fmt::format("channel name is too long (max {} bytes)", kMaxChannelNameLen);
    case Kind::InvalidChar: return fmt::format("invalid character {} in channel name", debug_char_literal(character));
    case Kind::InvalidFormat: return fmt::format("invalid channel name: {}", detail);
    case Kind::AlreadyExists: return "channel already exists";
  }
  // Reached only for a kind value outside the enumerators.
  return "unknown channel name error";
}

std::string ChannelNameError::debug(bool pretty) const {
  // The pretty form puts the payload on its own indented line.
  const auto with = [&](std::string_view variant, const std::string& payload) {
    return pretty ? fmt::format("{}(\n    {},\n)", variant, payload) : fmt::format("{}({})", variant, payload);
  };
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return "TooLong";
    case Kind::InvalidChar: return with("InvalidChar", debug_char_literal(character));
    case Kind::InvalidFormat: return with("InvalidFormat", debug_string_literal(detail));
    case Kind::AlreadyExists: return "AlreadyExists";
  }
  return "Unknown";
}

namespace {

std::optional<ChannelNameError> check_channel_name(std::string_view name) {
  if (name.empty()) return ChannelNameError::empty();
  if (name.size() > kMaxChannelNameLen) return ChannelNameError::too_long();
  // The slash rules come before the character scan, so "/A" reports a slash format error, not the
  // uppercase letter.
  if (name.front() == '/' || name.back() == '/') return ChannelNameError::invalid_format("must not start or end with '/'");
  if (name.find("//") != std::string_view::npos) return ChannelNameError::invalid_format("must not contain '//'");

  size_t pos = 0;
  while (pos < name.size()) {
    // Decoding one code point at a time reports a multi-byte character as a single character. On
    // failure the loop returns right away, which keeps a non-advancing pos from looping forever.
    const auto c = next_utf8_char(name, pos);
    if (!c) return ChannelNameError::invalid_char(kReplacement);
    // Uppercase ASCII gets its own format message instead of the general invalid-character error.
    if (*c >= 'A' && *c <= 'Z') {
      return ChannelNameError::invalid_format(fmt::format(
          "uppercase character {} not allowed \xE2\x80\x94 channel names are lowercase only", debug_char_literal(*c)));
    }
    if (!allowed(*c)) return ChannelNameError::invalid_char(*c);
  }

  size_t start = 0;
  // Using <= lets the segment after the last '/' be examined. For example, in "a/..", start 0
  // gives "a", then start 2 gives "..", which is rejected. The loop ends once start reaches size +
  // 1.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") {
      return ChannelNameError::invalid_format(fmt::format("segment {} is reserved", debug_string_literal(segment)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_channel_name(std::string_view name) { return !check_channel_name(name); }

Result<ChannelName, ChannelNameError> validate_channel_name(std::string_view name) {
  if (auto error = check_channel_name(name)) return Err{std::move(*error)};
  // The name is copied into a newly allocated immutable string that the ChannelName holds through
  // a shared pointer.
  return ChannelName(std::make_shared<const std::string>(name));
}

}  // namespace qel::wire
