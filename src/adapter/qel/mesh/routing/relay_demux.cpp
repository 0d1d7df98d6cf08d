/*
 * Splits datagrams from known relay servers into tunnelled payloads and relay control messages.
 * `divert_to_inbound_channel` passes datagrams from relayed sources and from unlisted addresses
 * through unchanged. For a listed server it either strips the relay frame header and rewrites the
 * source as that server's tunnel, or checks a control message against its fixed per-type length
 * and queues it on the server's control or secondary channel. `relay_control_length` holds those
 * lengths, and `RelayServerTable` keys servers by their socket-address bytes.
 */
#include "src/adapter/qel/mesh/routing/relay_demux.hpp"

#include "src/adapter/qel/relay_tunnel.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/ipv4_mapped.hpp"
#include "wire/src/mutex.hpp"

namespace qel::mesh {

namespace {

constexpr uint8_t kSecondaryType = 8;

// The address a type-2 control message carries (the bytes before it are not read here).
namespace RelayAddressLayout {
// Starts at offset 17, so a 35-byte type-2 message ends with the 16-byte IP followed by the 2-byte
// port.
inline constexpr wire::FixedBytes<16> ip{17};   // IPv6 form; IPv4-mapped for an IPv4 address
inline constexpr wire::FixedBytes<2> port{ip.end()};  // big-endian
inline constexpr size_t kLen = port.end();
static_assert(kLen == 35);
}  // namespace RelayAddressLayout

std::optional<wire::SocketAddr> type2_address(std::span<const uint8_t> m) {
  const wire::SocketAddr::V6Bytes ip = RelayAddressLayout::ip.load(m.data());
  const auto port_bytes = RelayAddressLayout::port.load(m.data());
  // Bytes 0x1F 0x90 give port 8080.
  const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  // An IPv4-mapped address keeps only its last four bytes as the IPv4 address.
  if (wire::is_ipv4_mapped(ip)) return wire::SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, port);
  return wire::SocketAddr::v6(ip, port);
}

}  // namespace

size_t relay_control_length(uint8_t type) noexcept {
  static constexpr size_t kLengths[] = {0, 65, 35, 113, 19, 33, 21, 2, 17};
  // Type 0 and types past the table give 0, which the caller rejects as unknown.
  return type < std::size(kLengths) ? kLengths[type] : 0;
}

void RelayServerTable::insert(const wire::SocketAddr& server, RelayServerEntry entry) {
  map_.insert_or_assign(server.key_bytes(), std::move(entry));
}

bool RelayServerTable::remove(const wire::SocketAddr& server) {
  // Returns whether an entry was erased.
  return map_.with_write(server.key_bytes(), [](auto& m, const auto& k) { return m.erase(k) != 0; });
}

std::optional<Diverted> divert_to_inbound_channel(wire::SharedBytes datagram, const wire::PeerAddr& source,
                                                  const RelayServerTable& relays) {
  if (!source.is_direct()) return Diverted{std::move(datagram), source};
  std::optional<Diverted> out;
  const bool from_relay = relays.with_server(source.socket_addr(), [&](const RelayServerEntry& server) {
    const std::span<const uint8_t> d = datagram.span();
    // An empty datagram from a server leaves `out` empty and is not passed on.
    if (d.empty()) return;
    if (d.size() >= adapter::kRelayFrameHeader && d[0] == adapter::kRelayFrameTag) {
      // The tunnel id is big-endian in bytes 1 to 4: 00 00 01 02 gives 258.
      const uint32_t tunnel = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
      out = Diverted{datagram.slice(adapter::kRelayFrameHeader, d.size() - adapter::kRelayFrameHeader),
                     wire::PeerAddr::relay(source.socket_addr(), tunnel)};
      return;
    }
    const uint8_t type = d[0];
    const size_t len = relay_control_length(type);
    // A control message must be exactly its type's length, and type 7 also needs byte 1 in 1 to 4;
    // anything else is dropped without output.
    if (len == 0 || d.size() != len || (type == 7 && (d[1] < 1 || d[1] > 4))) return;
    RelayControlMessage message{type, datagram, std::nullopt};
    if (type == 2) message.address = type2_address(d);
    if (type == kSecondaryType) {
      // The secondary channel is read under its mutex; when it holds no channel the message is
      // dropped, as is one the full channel refuses.
      wire::MutexLock lock(*server.secondary_mu);
      if (*server.secondary) (void)(*server.secondary)->try_send(std::move(message));
      return;
    }
    (void)server.control.try_send(std::move(message));
  });
  // Datagrams from an address not in the relay table go on unchanged as ordinary traffic.
  if (!from_relay) return Diverted{std::move(datagram), source};
  return out;
}

}  // namespace qel::mesh
