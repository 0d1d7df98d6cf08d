#pragma once
// Two ends of one session with fixed keys, for byte-exact packet and frame tests.

#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::wire::testing {

inline constexpr uint64_t kFixedSessionId = 0x0123456789ABCDEFULL;
inline constexpr uint64_t kStartNs = 1'000'000'000ULL;

inline Secret<32> key_from(uint8_t first) {
  std::array<uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(first + i);
  return Secret<32>(std::span<const uint8_t, 32>(k));
}

// Side A sends with key 00..1f and tags route-hop frames with 20..3f; side B is its mirror.
inline SessionKeys fixed_keys(bool side_b) {
  SessionKeys k;
  k.send_key = key_from(side_b ? 0x40 : 0x00);
  k.receive_key = key_from(side_b ? 0x00 : 0x40);
  k.route_hop_send_key = key_from(side_b ? 0x60 : 0x20);
  k.route_hop_receive_key = key_from(side_b ? 0x20 : 0x60);
  k.session_id = kFixedSessionId;
  return k;
}

inline PeerAddr loopback(uint16_t port) { return PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, port)); }

struct SessionPair {
  PeerSession a{fixed_keys(false), loopback(4001), 4, false, kStartNs};
  PeerSession b{fixed_keys(true), loopback(4000), 4, false, kStartNs};
};

inline std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A received copy of a built datagram: a buffer the receiver holds alone.
inline SharedBytes received(const SharedBytes& datagram) { return SharedBytes::copy_of(datagram.span()); }

}  // namespace qel::wire::testing
