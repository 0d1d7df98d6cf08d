#pragma once
// Channel names: the only form in which a channel name travels through the system.
//
// A valid name is 1 to 255 bytes of a-z, 0-9, '-', '.', '_' and '/', where '/' separates
// segments: it neither starts nor ends with '/', contains no "//", and no segment is "." or "..".
// `validate_channel_name` is the one way to obtain a `ChannelName`; a `ChannelName` is immutable
// and shares its bytes between copies, so copying one is cheap and thread-safe.

#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qel::wire {

inline constexpr size_t kMaxChannelNameLen = 255;

struct ChannelNameError {
  // The order is fixed.
  enum class Kind : uint8_t {
    Empty,
    TooLong,
    InvalidChar,    // `character` holds the offending character
    InvalidFormat,  // `detail` holds what is wrong
    AlreadyExists,  // not raised by validation; used by the channel registry
  };

  Kind kind = Kind::Empty;
  char32_t character = 0;
  std::string detail;

  static ChannelNameError empty() { return {Kind::Empty, 0, {}}; }
  static ChannelNameError too_long() { return {Kind::TooLong, 0, {}}; }
  static ChannelNameError invalid_char(char32_t c) { return {Kind::InvalidChar, c, {}}; }
  static ChannelNameError invalid_format(std::string what) { return {Kind::InvalidFormat, 0, std::move(what)}; }
  static ChannelNameError already_exists() { return {Kind::AlreadyExists, 0, {}}; }

  std::string text() const;
  // The debug form: the variant's name, with the payload of InvalidChar ('c', escaped) or
  // InvalidFormat ("text", escaped) in parentheses. `pretty` puts the payload on its own line,
  // indented by four spaces and followed by a comma.
  std::string debug(bool pretty = false) const;
  friend bool operator==(const ChannelNameError&, const ChannelNameError&) = default;
};

class ChannelName {
 public:
  const std::string& str() const noexcept { return *name_; }
  std::string_view view() const noexcept { return *name_; }
  size_t size() const noexcept { return name_->size(); }
  // The name's bytes, for writing it into a message.
  std::span<const uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const uint8_t*>(name_->data()), name_->size()};
  }

  friend bool operator==(const ChannelName& a, const ChannelName& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const ChannelName& a, const ChannelName& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  friend Result<ChannelName, ChannelNameError> validate_channel_name(std::string_view name);
  explicit ChannelName(std::shared_ptr<const std::string> name) : name_(std::move(name)) {}

  std::shared_ptr<const std::string> name_;
};

// Checks, in this order: empty; 256 bytes or more; a leading or trailing '/'; "//"; each
// character in turn (an uppercase letter, or anything outside the allowed set, including bytes
// that are not UTF-8, reported as U+FFFD); a reserved segment.
Result<ChannelName, ChannelNameError> validate_channel_name(std::string_view name);

// Whether `validate_channel_name` would accept the name; allocates nothing for a valid name.
bool is_valid_channel_name(std::string_view name);

inline Result<ChannelName, ChannelNameError> validate_channel_name(std::span<const uint8_t> bytes) {
  return validate_channel_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qel::wire

template <>
struct std::hash<qel::wire::ChannelName> {
  size_t operator()(const qel::wire::ChannelName& n) const noexcept { return std::hash<std::string_view>{}(n.view()); }
};
