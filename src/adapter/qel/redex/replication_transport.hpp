#pragma once
// How a channel's replication runtime sends its messages: one operation per message, each
// encoding the frame, sending it to the peer on subprotocol 0x0E00 and yielding the send's
// result. The mesh node implements it (mesh_replication_transport.hpp); tests use in-memory hubs.
// A response's payload buffers are released when its send completes, whatever the result.
//
// A response larger than one frame of the transport is the transport's business: the mesh cuts
// it into a run of parts that the receiving node joins again (replication_codec.hpp), and sends
// them from a task of its own (mesh_replication_transport.hpp). Only a response to a checked
// request may be that large: a node that speaks only the plain forms reads no parts, so a plain
// request is answered within one frame (`max_frame_bytes`), or refused when its first event alone
// does not fit (replication_runtime.hpp).

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/redex/replication_message.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qel::redex {

class ReplicationTransport {
 public:
  virtual ~ReplicationTransport() = default;
  // The largest message one send carries whole (the mesh: one sealed packet's event).
  virtual std::size_t max_frame_bytes() const { return std::numeric_limits<std::size_t>::max(); }
  virtual asio::awaitable<Status<adapter::AdapterError>> send_heartbeat(uint64_t peer, Heartbeat m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_request(uint64_t peer, SyncRequest m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_response(uint64_t peer, SyncResponse m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_refusal(uint64_t peer, SyncRefusal m) = 0;
};

}  // namespace qel::redex
