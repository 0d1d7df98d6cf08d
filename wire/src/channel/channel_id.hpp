#pragma once
// A channel's identity on the wire: 32 bytes, the keyed BLAKE2s-256 digest of the channel name's
// bytes under the channel-id label. Every node derives the same id from the same name; names that
// differ in any byte get different ids.
//
// A plain value, compared bytewise; thread-safe to read.

#include "wire/src/channel/name.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::wire {

inline constexpr size_t kChannelIdLen = 32;

class ChannelId {
 public:
  ChannelId() : bytes_{} {}
  explicit ChannelId(const std::array<uint8_t, kChannelIdLen>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kChannelIdLen>& bytes() const { return bytes_; }

  // "ChannelId([b0, b1, ..., b31])", each byte in decimal: the form messages show.
  std::string text() const { return debug(); }
  // The debug form; `pretty` spreads it over lines: "ChannelId(", "    [", one "        b," line
  // per byte, "    ],", ")".
  std::string debug(bool pretty = false) const;

  friend bool operator==(const ChannelId&, const ChannelId&) = default;
  friend auto operator<=>(const ChannelId&, const ChannelId&) = default;

 private:
  std::array<uint8_t, kChannelIdLen> bytes_;
};

// Keyed BLAKE2s-256 over the name's bytes (any length, the empty name too).
ChannelId channel_id_for(std::string_view name);
inline ChannelId channel_id_for(const ChannelName& name) { return channel_id_for(name.view()); }

}  // namespace qel::wire
