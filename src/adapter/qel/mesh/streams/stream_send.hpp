#pragma once
// Streams, sending side: `open_stream` makes (or reuses) a stream's entry in the peer's session and
// registers its router queue; `send_on_stream` packs events into sealed packets within the peer's
// byte credit and hands them to the router (or straight to the transport).
//
// Packing. A packet's payload holds at most 8,108 bytes and each event costs 4 + its length, so an
// event may be at most 8,104 bytes; a call with a longer event fails with `EventTooLarge` before
// anything is sent. Events go in list order, greedily: an event starts a new packet when the
// current one has events and would pass 8,108 bytes. One pooled builder serves the whole call.
//
// Credit. Each packet is charged its datagram size (payload + 84) against the stream's credit
// (unless the window is 0) and takes the stream's next sequence number. Before any packet of a call
// went out, lack of credit, of window room or of router queue room fails the call with
// `Backpressure`, which `send_on_stream` retries after 5, 10, 20 ... 200 ms (retries + 1 attempts
// in all; u64::MAX retries never stop). After the first packet, the call waits instead (5, 10, 20
// ... 200 ms between tries) so a retry never sends events twice; 30 s without credit for a packet
// fail it with "stream credit stalled: receiver granted no credit within the send budget". Every
// wait also ends early when a grant or acknowledgement from a peer arrives and the stream has room.
//
// Batching. On the direct path (no router, a direct address) a call's packets are built and sealed
// on the sending task as they are held while credit is at hand, and leave together in order, up to
// 32 per system call (see `DirectBatch`): when the batch is full, before the call waits for credit,
// and when the call ends. A packet counts as sent (its credit kept, its record kept for resends)
// once the kernel took it; a failure gives back the reservations of the packets it kept from
// leaving.
//
// Reliability. A reliable stream's packets carry flag 0x01 (the packet with the stream's first
// reliable sequence number 0x41, and so does the one at the point the stream starts again from
// after it gave packets up, towards a peer that takes it: `StreamEntry::collect_due`) and are kept,
// as their payload, until acknowledged;
// an unreliable stream's packets carry 0x80 when the configuration asks for it. Packets already
// sent stay sent when a later one fails.
//
// Errors: no session for the handle's peer, or a stream entry gone or of another generation:
// `NotConnected`; a new session for the peer: `SessionReplaced` (open the stream again); the peer's
// address blocked: `PeerBlocked`; a transport error on the direct path: `Failed`.
//
// Thread-safety: any task may open and send; several sends may share a stream (distinct sequence
// numbers, no overdrawn credit). No lock is held across a wait. Waits read the runtime's clock.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/streams/flush_wake.hpp"
#include "src/adapter/qel/router.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::mesh {

inline constexpr Nanos kStreamSendBudget = std::chrono::seconds(30);
inline constexpr Nanos kStreamFirstBackoff = std::chrono::milliseconds(5);
inline constexpr Nanos kStreamMaxBackoff = std::chrono::milliseconds(200);
inline constexpr std::string_view kCreditStalledText =
    "stream credit stalled: receiver granted no credit within the send budget";

struct StreamConfig {
  uint32_t window = 0;     // credit window in bytes; 0: no credit accounting (for a new entry)
  uint8_t weight = 0;      // router weight; 0 counts as 1
  uint8_t reliable = 0;
  uint8_t use_router = 0;  // 0: each datagram goes straight to the transport
  uint8_t spare = 0;       // carried, read by nothing
  uint8_t high_flag = 0;   // unreliable packets carry header flag 0x80

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Plain data, owned by the caller.
struct StreamHandle {
  uint64_t peer = 0;
  uint64_t session_id = 0;  // the peer's session when the stream was opened
  uint64_t stream_id = 0;
  uint64_t generation = 0;  // the stream entry's when the stream was opened
  StreamConfig config;

  friend bool operator==(const StreamHandle&, const StreamHandle&) = default;
};

struct StreamSendError {
  enum class Kind : uint8_t {
    Backpressure,     // "stream backpressure: queue full"
    NotConnected,     // "stream not connected"
    SessionReplaced,  // "stream's session has been replaced by a successor"
    EventTooLarge,    // "stream event of {size} bytes exceeds the {max}-byte per-event limit"
    Failed,           // the message
    PeerBlocked,      // the send paths' blocked-address error (`peer_blocked_error`)
  };
  Kind kind = Kind::Failed;
  uint64_t size = 0;
  uint64_t max = 0;
  std::string message;

  static StreamSendError of(Kind k) { return StreamSendError{k, 0, 0, {}}; }
  static StreamSendError event_too_large(uint64_t size) { return StreamSendError{Kind::EventTooLarge, size, kMaxSingleEvent, {}}; }
  static StreamSendError failed(std::string message) { return StreamSendError{Kind::Failed, 0, 0, std::move(message)}; }

  std::string text() const;
  // As the node's other send paths report it: `PeerBlocked` is exactly `peer_blocked_error()`,
  // every other kind a connection error with `text()`.
  adapter::AdapterError adapter_error() const;
  friend bool operator==(const StreamSendError&, const StreamSendError&) = default;
};

// What opening and sending use of the node.
struct StreamSendContext {
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<BlockedAddrSet> blocked;
  std::shared_ptr<adapter::Router> router;
  std::shared_ptr<adapter::Transport> transport;
  std::shared_ptr<runtime::Notify> credit;  // woken when grants or acknowledgements arrive
  const Clock* clock = nullptr;
  uint64_t max_streams_per_session = 4096;
  std::shared_ptr<FlushWake> flush;  // poked when a reliable packet is recorded or a stream swept; may be null
};

// Synchronous. No session for `peer`: `Connection` "open_stream: no session for peer 0x…". When
// the session then holds more than `max_streams_per_session` streams, the least recently active
// ones are closed down to that number.
Result<StreamHandle, adapter::AdapterError> open_stream(const StreamSendContext& ctx, uint64_t peer,
                                                        uint64_t stream_id, const StreamConfig& config);

// The packets `events` make (0 for none).
uint64_t count_stream_packets(wire::EventList events);

// One attempt, and the whole call. `events` must stay alive until the call completes.
asio::awaitable<Status<StreamSendError>> stream_send_once(StreamSendContext ctx, StreamHandle handle,
                                                          wire::EventList events);
asio::awaitable<Status<StreamSendError>> send_on_stream(StreamSendContext ctx, StreamHandle handle,
                                                        wire::EventList events, uint64_t retries);

}  // namespace qel::mesh
