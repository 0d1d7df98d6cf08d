#pragma once
// Relay frames and the table of open relay tunnels.
//
// A peer behind a relay is reached by wrapping each datagram in a relay frame: the byte 0x10, the
// peer's relay id as a big-endian u32, then the datagram (5 + n bytes, one allocation). When a
// tunnel to the relay is open, the frame goes into the tunnel's in-process channel; whoever holds
// the receiving end carries the frames to the relay. Dropping (or closing) the receiving end closes
// the tunnel: sends into it then fail.
//
// The table maps a relay's socket address to the sending end of its tunnel. Thread-safe (a sharded
// map); a lookup hands out a copy of the sending end, which keeps the channel open for sends only
// while the receiver lives.

#include "src/runtime/mpsc.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::adapter {

inline constexpr uint8_t kRelayFrameTag = 0x10;
inline constexpr size_t kRelayFrameHeader = 5;

// [0x10][relay id, u32 big-endian][datagram].
wire::SharedBytes build_relay_frame(uint32_t relay_id, std::span<const uint8_t> datagram);

using TunnelSender = runtime::mpsc::Sender<wire::SharedBytes>;
using TunnelReceiver = runtime::mpsc::Receiver<wire::SharedBytes>;

class RelayTunnelTable {
 public:
  // Opens a tunnel of `capacity` frames (at least 1) to `relay`, replacing any earlier one, and
  // returns its receiving end.
  TunnelReceiver open(const wire::SocketAddr& relay, size_t capacity);
  // Registers a tunnel opened elsewhere, replacing any earlier one.
  void insert(const wire::SocketAddr& relay, TunnelSender sender);
  // Forgets the tunnel to `relay`; returns whether there was one.
  bool remove(const wire::SocketAddr& relay);
  // The tunnel's sending end, or nothing when no tunnel is registered for `relay`.
  std::optional<TunnelSender> find(const wire::SocketAddr& relay) const;
  size_t size() const { return map_.size(); }

 private:
  using Key = std::array<uint8_t, wire::SocketAddr::kKeyBytes>;
  wire::ShardedMap<Key, TunnelSender> map_;
};

}  // namespace qel::adapter
