/*
 * Formats a ChannelId's debug text and derives ids from channel names, using keyed BLAKE2s over
 * the name's raw bytes under the channel-id label.
 */
#include "wire/src/channel/channel_id.hpp"

#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/labels.hpp"

#include <fmt/format.h>

namespace qel::wire {

std::string ChannelId::debug(bool pretty) const {
  if (pretty) {
    std::string out = "ChannelId(\n    [\n";
    for (uint8_t b : bytes_) out += fmt::format("        {},\n", b);
    out += "    ],\n)";
    return out;
  }
  return fmt::format("ChannelId([{}])", fmt::join(bytes_, ", "));
}

ChannelId channel_id_for(std::string_view name) {
  // The name's bytes are used as they are, with no terminator; an empty name gives an empty span.
  const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return ChannelId(blake2s_keyed(labels::bytes(labels::kChannelId), data));
}

}  // namespace qel::wire
