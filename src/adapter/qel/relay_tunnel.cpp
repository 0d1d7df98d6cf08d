/*
 * Builds relay frames and keeps the table of tunnel senders keyed by relay address. A frame is the
 * tag byte, the relay id as four big-endian bytes, then the datagram. open makes a bounded
 * channel, stores its sender under the relay's key and hands back the receiver.
 */
#include "src/adapter/qel/relay_tunnel.hpp"

#include <cstring>

namespace qel::adapter {

wire::SharedBytes build_relay_frame(uint32_t relay_id, std::span<const uint8_t> datagram) {
  auto frame = wire::SharedBytes::allocate(kRelayFrameHeader + datagram.size());
  auto out = frame.mutable_span();
  out[0] = kRelayFrameTag;
  // Big-endian order: relay id 0x01020304 gives bytes 01 02 03 04 at offsets 1 to 4.
  out[1] = static_cast<uint8_t>(relay_id >> 24);
  out[2] = static_cast<uint8_t>(relay_id >> 16);
  out[3] = static_cast<uint8_t>(relay_id >> 8);
  out[4] = static_cast<uint8_t>(relay_id);
  // The copy is skipped for an empty datagram, whose data pointer may be null.
  if (!datagram.empty()) std::memcpy(out.data() + kRelayFrameHeader, datagram.data(), datagram.size());
  return frame;
}

TunnelReceiver RelayTunnelTable::open(const wire::SocketAddr& relay, size_t capacity) {
  auto [tx, rx] = runtime::mpsc::channel<wire::SharedBytes>(capacity);
  insert(relay, std::move(tx));
  return std::move(rx);
}

void RelayTunnelTable::insert(const wire::SocketAddr& relay, TunnelSender sender) {
  // A sender already stored for the address is replaced in place rather than a second entry being
  // added.
  map_.update(relay.key_bytes(), [&](TunnelSender* existing, std::optional<TunnelSender>& add) {
    if (existing != nullptr) {
      *existing = std::move(sender);
    } else {
      add.emplace(std::move(sender));
    }
    return 0;
  });
}

bool RelayTunnelTable::remove(const wire::SocketAddr& relay) {
  return map_.with_write(relay.key_bytes(), [](auto& map, const auto& key) { return map.erase(key) > 0; });
}

std::optional<TunnelSender> RelayTunnelTable::find(const wire::SocketAddr& relay) const {
  return map_.get(relay.key_bytes());
}

}  // namespace qel::adapter
