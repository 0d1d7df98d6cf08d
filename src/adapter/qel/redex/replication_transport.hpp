#pragma once
// How a channel's replication runtime sends its messages: one operation per message, each
// encoding the frame, sending it to the peer on subprotocol 0x0E00 and yielding the send's
// result. The mesh node implements it (mesh_replication_transport.hpp); tests use in-memory hubs.
// A response's payload buffers are released when its send completes, whatever the result.
//
// A transport may carry frames up to a limit (the mesh: one sealed packet, 8,104 bytes): the
// leader then answers a request with no more than the limit holds, so a single event larger than
// the limit (less the 75 bytes of head and entry head) cannot be replicated over it.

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
  // The largest frame one send carries; a leader answers within it whatever the request's budget.
  virtual std::size_t max_frame_bytes() const { return std::numeric_limits<std::size_t>::max(); }
  virtual asio::awaitable<Status<adapter::AdapterError>> send_heartbeat(uint64_t peer, Heartbeat m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_request(uint64_t peer, SyncRequest m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_response(uint64_t peer, SyncResponse m) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> send_sync_refusal(uint64_t peer, SyncRefusal m) = 0;
};

}  // namespace qel::redex
