#pragma once
// Datagrams from registered relay servers: tunnel frames are unwrapped into the datagram they
// carry, with the relay form of the source; control messages go to the server's channels.
//
// A relay tunnel frame is the byte 0x10, the tunnel id (u32 big-endian) and the tunnelled
// datagram. A control message is recognised by its first byte (its type) and exact length:
//
//   type   1   2   3    4   5   6   7            8
//   bytes  65  35  113  19  33  21  2 (1..4)     17
//
// Types 1 to 7 go to the server's control channel, type 8 to its secondary channel (when it has
// one). Type 2 carries at offset 17 a 16-byte IPv6-form address (an IPv4-mapped one is read as
// IPv4) and at offset 33 a big-endian port. Everything else a relay server sends is consumed
// without effect, as are messages that find their channel full or closed.
//
// Only the receive path reads the table; whoever runs a relay client registers its servers.
// Thread-safe.

#include "src/runtime/mpsc.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::mesh {

struct RelayControlMessage {
  uint8_t type = 0;
  wire::SharedBytes bytes;                      // the whole message, sharing the datagram's buffer
  std::optional<wire::SocketAddr> address;      // type 2: the address it carries
};

// The control message's expected length for `type`, or 0 for no such type.
size_t relay_control_length(uint8_t type) noexcept;

// A relay server's channels.
struct RelayServerEntry {
  mutable runtime::mpsc::Sender<RelayControlMessage> control;  // its try_send is thread-safe
  std::shared_ptr<std::mutex> secondary_mu = std::make_shared<std::mutex>();
  // Guarded by `secondary_mu`.
  std::shared_ptr<std::optional<runtime::mpsc::Sender<RelayControlMessage>>> secondary =
      std::make_shared<std::optional<runtime::mpsc::Sender<RelayControlMessage>>>();
};

class RelayServerTable {
 public:
  void insert(const wire::SocketAddr& server, RelayServerEntry entry);
  bool remove(const wire::SocketAddr& server);
  size_t size() const { return map_.size(); }

  template <typename F>
  bool with_server(const wire::SocketAddr& server, F&& f) const {
    if (map_.size() == 0) return false;
    return map_.with_read(server.key_bytes(), std::forward<F>(f));
  }

 private:
  wire::ShardedMap<std::array<uint8_t, wire::SocketAddr::kKeyBytes>, RelayServerEntry> map_;
};

struct Diverted {
  wire::SharedBytes datagram;
  wire::PeerAddr source;
};

// The datagram to handle further (unchanged, or a tunnel frame's content with the relay-form
// source), or nothing when a relay server's message was consumed here. Never copies.
std::optional<Diverted> divert_to_inbound_channel(wire::SharedBytes datagram, const wire::PeerAddr& source,
                                                  const RelayServerTable& relays);

}  // namespace qel::mesh
