#pragma once
// Routed datagrams ("RT"): an 18-byte route header in front of a whole sealed packet, sent to a
// node reached through others. This node strips the header of those addressed to it and passes
// the others on, one hop older, to the destination's preferred address-book address.
//
// Forwarding is refused in route-hop mode (only "HR" frames are forwarded then), with TTL 0,
// without a usable address for the destination or when that address is blocked. The header is
// rewritten as TTL - 1, hop count + 1 (saturating at 255), flags masked with 0x0F; the rest of
// the datagram is sent as received. A datagram whose buffer has no other holder is rewritten in
// place; otherwise it is copied once.
//
// The receive path forwards only datagrams that came from a session peer's address: an open relay
// would carry anyone's traffic.

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/datagram_sink.hpp"
#include "wire/src/route.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>

namespace qel::mesh {

// The datagram without its first 18 bytes, sharing the buffer (the caller has checked it holds
// at least 18).
wire::SharedBytes strip_route_header(wire::SharedBytes routed);

struct RoutedForwardRefs {
  const AddressBook& book;
  const BlockedAddrSet& blocked;
  DatagramSink& sink;
  bool route_hop_mode = false;
};

struct RoutedForward {
  bool sent = false;
  bool copied = false;  // the buffer was shared, so the datagram was copied before the rewrite
};

// Forwards `routed` (at least 86 bytes, header already read as `header`, addressed to another
// node). Send errors are ignored.
RoutedForward forward_routed_datagram(const RoutedForwardRefs& refs, wire::SharedBytes routed,
                                      const wire::RouteHeader& header);

}  // namespace qel::mesh
