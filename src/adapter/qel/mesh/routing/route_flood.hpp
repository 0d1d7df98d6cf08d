#pragma once
// Received route records: applying one to the route table and re-flooding it one hop older.
//
// `apply_route_record` decides; `receive_route_record` acts on the decision (the address book,
// the re-flood). The receive path calls the latter only after its own checks: the record's hop
// count is at most 15, its origin is not this node, and the source address is a session address
// the address index knows (its node id is the sender). Nothing is reported to the sender; full
// tables drop records and count them.
//
// Route records are not authenticated: any holder of a session address can claim any origin.
//
// Thread-safety: both receive tasks call these at once; every table they touch is sharded, and
// no lock is held while sending. `receive_route_record` reuses a per-thread peer list, so after
// warm-up it allocates nothing (beside relay frames).

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/routing/completion_signals.hpp"
#include "src/adapter/qel/mesh/core/datagram_sink.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/peer_addr.hpp"

#include <cstdint>
#include <span>

namespace qel::mesh {

struct RouteApply {
  enum class Kind : uint8_t {
    Ignored,  // the node's own record, or a (origin, sequence) seen before
    Dropped,  // the seen table or the route entries are full
    Stored,   // applied; its TTL is spent
    Reflood,  // applied; `reflood` is the record to send on
  };
  Kind kind = Kind::Ignored;
  RouteRecord record;          // as received (Stored, Reflood)
  RouteRecordBytes reflood{};  // Reflood only
};

// Counts the record as received, then: the node's own origin is Ignored; a seen (origin,
// sequence) is Ignored and counted as dropped; a seen table holding its limit is Dropped (the
// limit is the capacity for an origin that has a route entry, else max(capacity - capacity / 4,
// 1)); the pair is recorded; a new origin while the route entries are at their limit is Dropped
// (the pair stays recorded); the route entry is created or updated under its shard's lock; the
// links own -> sender (value 0; refreshed only when missing or at least 1 s old) and, when the
// sender is not the origin, sender -> origin (the record's age) are upserted; TTL 0 is Stored,
// anything else is Reflood with `reflooded` bytes and counted as re-flooded.
RouteApply apply_route_record(RouteState& state, std::span<const uint8_t, RouteRecord::kLen> bytes,
                              const NodeKey& sender, const wire::PeerAddr& source);

// What receiving a record touches.
struct RouteFloodRefs {
  RouteState& routes;
  AddressBook& book;
  const SessionTable& sessions;
  const BlockedAddrSet& blocked;
  DatagramSink& sink;
  const CompletionSignalCell* completions = nullptr;  // told when each record is done; may be null
};

// Applies the record from `sender` (its session address `source`); on Stored or Reflood offers
// `source` to the address book for the origin with rank hop count + 2; on Reflood sends the
// re-flooded bytes to every session peer except the source address, the origin's best address
// (after that offer) and blocked addresses. Send errors are ignored. Returns the decision.
RouteApply::Kind receive_route_record(const RouteFloodRefs& refs, std::span<const uint8_t, RouteRecord::kLen> bytes,
                                      uint64_t sender, const wire::PeerAddr& source);

}  // namespace qel::mesh
