#pragma once
// What the node's two receive loops carry, so that handling a datagram never goes through the
// `MeshNode` or takes a node lock: the groups of tables the receive path and its dispatch read
// (each a copy of the node's, sharing the tables), the transport, the handlers installed when the
// context was built, and a copy of the settings they read, taken when the context is built and
// never refreshed. Whatever a handler needs beyond its packet context it captured when the node
// installed it; none of it passes through here.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/datagram_sink.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/packet/stale_datagram.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

class MeshNode;
struct MeshNodeConfig;
struct NodeTables;

struct ReceiveSettings {
  uint64_t max_streams_per_session = UINT64_MAX;  // `maintenance_limit`: stream entries a peer can make
  uint64_t stream_receive_window = 65'536;        // of the stream entries a peer's packets make
  bool sensing_enabled = false;                   // sensing interests reach their branch
  StaleLimits stale;  // how long a datagram may have waited in the socket (stale_datagram.hpp)

  static ReceiveSettings of(const MeshNodeConfig& config);
};

struct ReceiveContext {
  uint64_t node_id = 0;
  const Clock* clock = nullptr;
  SessionTables sessions;
  AddressTables addresses;
  RouteTables routes;
  LivenessTables liveness;
  ReceiveTables receive;
  StreamTables streams;
  ReceiveHandlers handlers;  // as installed when the context was built
  std::shared_ptr<adapter::Transport> transport;
  std::shared_ptr<DatagramSink> sink;  // the transport's non-waiting send
  ReceiveSettings settings;

  // What the inbound handlers get of this context.
  PacketContext packet() const noexcept { return PacketContext{node_id, *clock, transport}; }

  // Over the groups the receive path reads, with the handlers installed in `receive` now and a
  // sink over `transport`.
  static ReceiveContext of(uint64_t node_id, const Clock& clock, SessionTables sessions, AddressTables addresses,
                           RouteTables routes, LivenessTables liveness, ReceiveTables receive, StreamTables streams,
                           ReceiveSettings settings, std::shared_ptr<adapter::Transport> transport);
  static ReceiveContext from_node(const MeshNode& node);
  // The same over tables and a transport of a node that is not (yet) a `MeshNode`.
  static ReceiveContext from_tables(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport);
};

}  // namespace qel::mesh
