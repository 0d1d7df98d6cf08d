/*
 * Strips route headers and forwards routed datagrams: the forward checks mode, TTL and the
 * destination's address, rewrites TTL and hop count, copies the buffer only when it is shared, and
 * sends the datagram to the next address.
 */
#include "src/adapter/qel/mesh/routing/routed_forward.hpp"

#include <algorithm>

namespace qel::mesh {

wire::SharedBytes strip_route_header(wire::SharedBytes routed) {
  return routed.slice(wire::kRouteHeaderLen, routed.size() - wire::kRouteHeaderLen);
}

RoutedForward forward_routed_datagram(const RoutedForwardRefs& refs, wire::SharedBytes routed,
                                      const wire::RouteHeader& header) {
  RoutedForward out;
  // A default result leaves both sent and copied false.
  if (refs.route_hop_mode || header.ttl == 0) return out;
  const auto next = refs.book.best_addr(header.destination);
  if (!next || refs.blocked.contains(*next)) return out;

  wire::RouteHeader onward = header;  // flags already masked by the parse
  onward.ttl = static_cast<uint8_t>(header.ttl - 1);
  if (onward.hop_count != 255) ++onward.hop_count;
  // Rewriting a buffer that others hold would change the bytes they see, so a shared buffer is
  // copied first.
  if (!routed.unique()) {
    wire::SharedBytes copy = wire::SharedBytes::allocate(routed.size());
    std::copy(routed.span().begin(), routed.span().end(), copy.mutable_span().begin());
    routed = std::move(copy);
    out.copied = true;
  }
  onward.encode(routed.mutable_span().first<wire::kRouteHeaderLen>());
  out.sent = refs.sink.send_now(routed.span(), *next).ok();
  return out;
}

}  // namespace qel::mesh
