#pragma once
// Where the world sees this node, and the NAT in front of it.
//
// On subprotocol 0x0D00 a node sends a peer an empty probe; the peer answers with a 19-byte
// `WireSocketAddr`: the address from which it receives the node's packets (its session address
// for the node). Neither message carries a request id: a reply is matched to the pending probe of
// the peer that sent it.
//
// `probe_observed_address` asks one peer (at most one pending probe per peer: a newer probe
// displaces the older, whose wait then fails) and waits at most `kProbeReplyTimeout` for the
// reply. `classify_nat` runs one classification cycle: it probes every session peer at once and,
// from at least two answers, sets the class (open when a reply shows the bound address itself,
// cone when every reply shows one port, symmetric otherwise) and publishes the last answer as the
// reflexive address, both under the NAT update lock. A cycle that outlives `kClassifyDeadline` is
// abandoned and changes nothing; a node with a static reflexive address never classifies; at most
// one cycle runs at a time. `set_nat_class` resets the connect scheduler's backoff when the class
// changes.
//
// The 0x0D00 branch answers a probe from a session peer (not one at a blocked address or over a
// relay) with `spawn_control_send`, and hands a reply to the pending probe of its sender; anything
// else is dropped silently.
//
// Thread-safe. The probes and the cycle are tasks of the node's runtime; the branch runs on the
// receive task and never waits.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/traversal/nat_tables.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/result.hpp"
#include "wire/src/socket_addr.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::mesh {

inline constexpr Nanos kProbeReplyTimeout = std::chrono::seconds(3);
inline constexpr Nanos kClassifyDeadline = std::chrono::seconds(5);

// What the probes, the cycle and the branch run on: shared handles of the node's tables.
struct NatContext {
  uint64_t node_id = 0;
  SessionTables sessions;
  AddressTables addresses;
  NatTables nat;
  std::shared_ptr<ReconnectTable> reconnect;
  std::shared_ptr<adapter::Transport> transport;

  SendRefs send_refs() const noexcept {
    return SendRefs{*sessions.table, *sessions.address_index, *addresses.book, *addresses.blocked, node_id};
  }
};

struct ProbeError {
  enum class Kind : uint8_t {
    NoSocketAddress,  // "peer has no socket address"
    SendFailed,       // "probe send failed: {detail}"
    Displaced,        // "probe displaced by a newer one"
    TimedOut,         // "no probe reply"
  };
  Kind kind;
  std::string detail;

  std::string text() const;
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

asio::awaitable<Result<wire::SocketAddr, ProbeError>> probe_observed_address(NatContext ctx, uint64_t peer);

// The class that the answers of a cycle give, in the order their peers were probed (one per
// peer): unknown for fewer than two.
NatClass classify_observations(const wire::SocketAddr& bound, const std::vector<wire::SocketAddr>& observed);

asio::awaitable<void> classify_nat(NatContext ctx);

// Stores `cls`; when it differs from the class held, every reconnect entry is reset (no
// failures, not settled, due now).
void set_nat_class(const NatTables& nat, ReconnectTable& reconnect, NatClass cls);

// The 0x0D00 branch.
std::shared_ptr<InboundHandler> observed_address_handler(NatContext ctx);

}  // namespace qel::mesh
