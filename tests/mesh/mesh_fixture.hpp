#pragma once
// Addresses and clocks shared by the mesh table tests.

#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"

#include <chrono>
#include <cstdint>

namespace qel::mesh::test {

using namespace std::chrono_literals;
using wire::PeerAddr;
using wire::SocketAddr;

inline PeerAddr v4(uint8_t last, uint16_t port = 9000) { return PeerAddr::direct(SocketAddr::v4({127, 0, 0, last}, port)); }
inline PeerAddr relayed(uint8_t last, uint32_t id) { return PeerAddr::relay(SocketAddr::v4({127, 0, 0, last}, 7000), id); }

}  // namespace qel::mesh::test
