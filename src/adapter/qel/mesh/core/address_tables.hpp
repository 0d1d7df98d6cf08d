#pragma once
// The node's address tables: where each peer can be reached (the address book of candidates, the
// peer-address map of current session addresses, the resolver that keeps the two in line with
// liveness events), the addresses the node neither accepts datagrams from nor sends to, and the
// address the node advertises for itself.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/peer_address_resolver.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/socket_addr.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qel::mesh {

struct AddressTables {
  std::shared_ptr<AddressBook> book;
  std::shared_ptr<PeerAddrMap> peer_addrs;  // node id -> session address
  // Reads the session table for a peer's current session; its incarnation check is installed
  // once the peer table exists.
  std::shared_ptr<PeerAddressResolver> resolver;
  std::shared_ptr<BlockedAddrSet> blocked;  // empty until something blocks an address
  // Swapped as a whole; empty when the node advertises no address.
  std::shared_ptr<runtime::SwapSlot<const wire::SocketAddr>> advertised_addr;

  // Every table empty; the book's candidates live `candidate_ttl_ns` (`AddressBook::kNoTtl`: for
  // ever). The clock must outlive the tables.
  static AddressTables create(uint64_t node_id, const Clock& clock, uint64_t candidate_ttl_ns,
                              const std::optional<wire::SocketAddr>& advertised_addr,
                              std::shared_ptr<const SessionTable> sessions);
};

// node id -> the node's current session: its session id, its address, and that same address as
// the relay address when the session runs through a relay. Absent when the node has no session.
// Takes one shard read lock of the session table.
PeerInfoFn make_peer_info(std::shared_ptr<const SessionTable> sessions);

}  // namespace qel::mesh
