#pragma once
// Session keys for two nodes that have not run a handshake, and a reader for the packets that
// pass between them.
//
// `make_session_pair` gives both ends of one session: side `a` sends with the key side `b`
// receives with and the reverse, both carry the same session id, and the route-hop keys are
// crossed the same way. The keys are made from `seed`, so a test can build the same pair twice.
//
// `open_captured` reads a captured datagram (a sealed packet, or a routed datagram around one) as
// the receiving side sees it: the header, the route header when there was one, and the events
// the payload carries. Nothing for anything that does not open with those keys.

#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/route.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::test {

struct SessionPair {
  wire::SessionKeys a;
  wire::SessionKeys b;
};

SessionPair make_session_pair(uint64_t session_id, uint8_t seed = 1);

struct OpenedPacket {
  wire::PacketHeader header;
  std::optional<wire::RouteHeader> route;
  std::vector<std::vector<uint8_t>> events;  // empty for a heartbeat
};

std::optional<OpenedPacket> open_captured(std::span<const uint8_t> datagram, const wire::SessionKeys& receiver);

}  // namespace qel::test
