#pragma once
// Where a node sends a session peer's control and resent packets: the session entry's address and
// whether the datagram goes routed. A relayed entry at an address of the relay form is routed: the
// datagram goes behind an 18-byte route header (TTL 8, hop count 0, flags 0, source the low 32 bits
// of this node's id, destination the peer's id). Pure values; thread-safe.

#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <utility>

namespace qel::mesh {

struct SessionDestination {
  wire::PeerAddr addr;
  bool routed = false;
  uint64_t peer = 0;  // the peer's node id (the route header's destination)

  static SessionDestination of(const SessionTableEntry& entry);
  static SessionDestination direct(const wire::PeerAddr& addr) { return SessionDestination{addr, false, 0}; }

  // How it is sent to, by this node (`own_node_id`).
  RouteDescriptor route(uint64_t own_node_id) const noexcept {
    return RouteDescriptor{routed, peer, kRoutedSendTtl, static_cast<uint32_t>(own_node_id)};
  }
  // `datagram` as it goes out: itself, or a copy behind the route header when routed.
  wire::SharedBytes frame(wire::SharedBytes datagram, uint64_t own_node_id) const {
    return framed_for(route(own_node_id), std::move(datagram));
  }

  friend bool operator==(const SessionDestination&, const SessionDestination&) = default;
};

}  // namespace qel::mesh
