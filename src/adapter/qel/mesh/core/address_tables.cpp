/*
 * Assembles the node's address tables and the peer lookup the resolver reads. `create` builds a
 * book with the given candidate TTL, an empty peer-address map, a resolver over both fed by
 * `make_peer_info`, an empty blocked set and the advertised-address slot.
 */
#include "src/adapter/qel/mesh/core/address_tables.hpp"

#include <utility>

namespace qel::mesh {

PeerInfoFn make_peer_info(std::shared_ptr<const SessionTable> sessions) {
  // The lambda holds its own share of the session table, so the table stays alive as long as the
  // resolver keeps the function.
  return [sessions = std::move(sessions)](uint64_t node_id) -> std::optional<PeerInfo> {
    std::optional<PeerInfo> out;
    sessions->with_read(node_id, [&](const SessionTableEntry& e) {
      // An entry without a session object reports session id 0; the relay address is the route
      // address itself, and only when the route is relayed.
      out = PeerInfo{e.session ? e.session->session_id() : 0, e.route.addr,
                     e.route.is_relayed() ? std::optional<wire::PeerAddr>(e.route.addr) : std::nullopt};
    });
    return out;
  };
}

AddressTables AddressTables::create(uint64_t node_id, const Clock& clock, uint64_t candidate_ttl_ns,
                                    const std::optional<wire::SocketAddr>& advertised_addr,
                                    std::shared_ptr<const SessionTable> sessions) {
  auto book = std::make_shared<AddressBook>(node_id, clock);
  // The book starts with `kNoTtl`; the TTL is set here, before the resolver or any copy of the
  // tables shares the book.
  book->set_ttl_ns(candidate_ttl_ns);
  auto peer_addrs = std::make_shared<PeerAddrMap>();
  auto resolver = std::make_shared<PeerAddressResolver>(book, peer_addrs, make_peer_info(std::move(sessions)));
  // Without an advertised address the slot holds null, which callers read as "no address".
  return AddressTables{
      .book = std::move(book),
      .peer_addrs = std::move(peer_addrs),
      .resolver = std::move(resolver),
      .blocked = std::make_shared<BlockedAddrSet>(),
      .advertised_addr = std::make_shared<runtime::SwapSlot<const wire::SocketAddr>>(
          advertised_addr ? std::make_shared<const wire::SocketAddr>(*advertised_addr) : nullptr),
  };
}

}  // namespace qel::mesh
