#pragma once
// The far end of a datagram: the peer's own socket address (direct), or a relay's socket address
// with the u32 id that names the peer at that relay.
//
// Text form: the socket address for direct ("192.0.2.1:9000"), "relay:{addr}#{id}" for a relay
// ("relay:192.0.2.1:9000#1"). Equality is field by field: form, family, address bytes, port, IPv6
// flow information and scope id, and the relay id. There is no "no address" value: absent is
// std::optional<PeerAddr>.

#include "wire/src/error_text.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qel::wire {

class PeerAddr {
 public:
  // Bytes of `key_bytes()`: form (0 direct, 1 relay), the socket address's key bytes, the relay
  // id little-endian (0 for direct).
  static constexpr size_t kKeyBytes = 1 + SocketAddr::kKeyBytes + 4;

  static PeerAddr direct(const SocketAddr& addr) noexcept { return PeerAddr(addr, false, 0); }
  static PeerAddr relay(const SocketAddr& relay_addr, uint32_t relay_id) noexcept {
    return PeerAddr(relay_addr, true, relay_id);
  }

  bool is_relay() const noexcept { return relay_; }
  bool is_direct() const noexcept { return !relay_; }
  // The peer's own address (direct) or the relay's (relay): where the datagram is sent.
  const SocketAddr& socket_addr() const noexcept { return addr_; }
  // Present exactly for the relay form.
  std::optional<uint32_t> relay_id() const noexcept {
    return relay_ ? std::optional<uint32_t>(relay_id_) : std::nullopt;
  }

  std::string text() const;

  // A canonical byte form, equal exactly when the addresses are equal; for keyed hashing.
  std::array<uint8_t, kKeyBytes> key_bytes() const noexcept;

  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;

 private:
  PeerAddr(const SocketAddr& addr, bool relay, uint32_t relay_id) noexcept
      : addr_(addr), relay_(relay), relay_id_(relay_id) {}

  SocketAddr addr_;
  bool relay_;
  uint32_t relay_id_;
};

}  // namespace qel::wire

// Unkeyed: fine for tables the process fills itself. Tables keyed by addresses from the network
// hash `key_bytes()` with a keyed hash instead.
template <>
struct std::hash<qel::wire::PeerAddr> {
  size_t operator()(const qel::wire::PeerAddr& a) const noexcept;
};
