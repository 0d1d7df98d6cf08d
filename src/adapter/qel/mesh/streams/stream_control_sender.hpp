#pragma once
// The two tasks that send all stream control traffic, and what they share.
//
// `stream_control_sender` turns the pending credit grants into 0x0B00 packets. It wakes on the
// grant notifier, on shutdown, or after 1 ms, takes the whole pending grant table and groups it by
// session. A session whose grant address is blocked gets nothing. Otherwise each stream gets a
// `CreditGrant` (its consumed total now, and its receive point as the ack, also when the stream
// was closed after the receipt, so its sender hears of the last packets it took); a stream still
// open with out-of-order receipts also a `RetransmitRequest` (receive point and missing bitmap)
// and, when the node uses selective acknowledgements and the peer announces
// "qel.reliable.stream_ack_ranges@1", an `AckRanges` record with up to 16 ranges. The records go
// out by kind (grants, requests, ranges), as many per packet as 8,108 payload bytes hold (289
// grants), each packet numbered from the session's control counter, to the session entry's
// destination when the entry still has the grant's address, else straight to that address.
//
// `flush_task` (flush_task.hpp) does the sending side's reliability work every 25 ms.
//
// Both send through a `ControlSender`, one datagram at a time and awaited, and never wait for or
// charge credit. Send failures are dropped; the counters count successes. No lock is held across
// a send.

#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/adapter/qel/mesh/streams/session_destination.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/pool.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qel::mesh {

inline constexpr Nanos kAckRangesCacheLifetime = std::chrono::seconds(5);
inline constexpr Nanos kGrantPassPeriod = std::chrono::milliseconds(1);
inline constexpr Nanos kFlushPeriod = std::chrono::milliseconds(25);
// The flush period while a stream has a receive gap: its sender may be waiting on the gap's report
// with its congestion window full, so a lost resend is asked for again within a few milliseconds.
inline constexpr Nanos kGapReportPeriod = std::chrono::milliseconds(5);
inline constexpr size_t kMaxAckRangesSent = 16;

// Sends one datagram; whether it went out.
class ControlSender {
 public:
  virtual ~ControlSender() = default;
  virtual asio::awaitable<bool> send(wire::SharedBytes datagram, wire::PeerAddr to) = 0;
};

// `Transport::send_to`.
std::shared_ptr<ControlSender> transport_control_sender(std::shared_ptr<adapter::Transport> transport);

// Records of one control kind as they go into packets, each behind its u32 length, back to back.
class ControlRecords {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Room for one more record of `len` bytes, to be written at once.
  std::span<uint8_t> add(size_t len);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Records [first, last) as one payload.
  std::span<const uint8_t> payload(size_t first, size_t last) const;
  size_t encoded_len(size_t i) const { return ends_[i] - (i == 0 ? 0 : ends_[i - 1]); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;  // where each record's encoding ends
};

// What both tasks run on: shared handles of the node's tables and its transport.
struct StreamControlContext {
  uint64_t node_id = 0;
  const Clock* clock = nullptr;
  SessionTables sessions;
  std::shared_ptr<BlockedAddrSet> blocked;
  StreamTables streams;
  std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags;  // the delivery tables' seam
  std::shared_ptr<ControlSender> sender;
  bool use_ack_ranges = true;
  bool use_stream_restart = true;
  // A session that has heard nothing from its peer (no authenticated packet or heartbeat) for this
  // long has a dead peer, as the liveness sweep counts it (three liveness intervals); only then
  // does the flush task give packets up.
  Nanos peer_dead_after = std::chrono::seconds(90);
  runtime::ShutdownSignal shutdown;
};

// Whether the peer of `session` is dead by the liveness rule: silent for `ctx.peer_dead_after`.
bool session_peer_dead(const StreamControlContext& ctx, const wire::PeerSession& session);

// Sends `records` of one kind in as few packets as the greedy split gives (a record joins the
// current packet unless that packet has records and would pass 8,108 payload bytes), in order,
// each on `builder` with stream id u64::MAX, flags 0 and the session's next control sequence
// number. `sent(first, count)` is called for every packet that went out.
asio::awaitable<void> send_control_records(const StreamControlContext& ctx, wire::PooledBuilder& builder,
                                           wire::PeerSession& session, const SessionDestination& to,
                                           uint16_t subprotocol, const ControlRecords& records,
                                           ControlKindCounters& counters,
                                           const std::function<void(size_t, size_t)>& sent = {});

// Whether the peer of session `session_id` announces the ack-ranges tag; the answer is cached per
// node for 5 s (an answer stamped in the future counts as fresh), for the session it was found on:
// asked on another session of the node, it is looked up again.
bool peer_supports_ack_ranges(const StreamControlContext& ctx, uint64_t session_id);
// Whether the peer of session `session_id` is to hear where a stream starts again after a give-up:
// the node uses it (`use_stream_restart`) and the peer announces "qel.reliable.stream_restart@1".
// A "yes" is kept (`StreamRestartCache`) for that session while it lives (a peer held dead has its
// announcements taken out of the index, and a give-up happens only then), never for another
// session of the node; a "no" is asked again each time.
bool peer_takes_stream_restart(const StreamControlContext& ctx, uint64_t session_id);

// The stream control sender's pass: takes the pending grants and sends them. Keeps its lists from
// pass to pass; one task at a time.
class GrantPass {
 public:
  asio::awaitable<void> run(const StreamControlContext& ctx);

 private:
  std::vector<PendingGrant> taken_;
  std::vector<wire::StreamEntry*> granted_;
  ControlRecords grants_;
  ControlRecords requests_;
  ControlRecords ranges_;
};

asio::awaitable<void> stream_control_sender(StreamControlContext ctx);

// Appends the 0x0B01 record (and, with `ranges` not empty, the 0x0B03 record) of a stream with
// out-of-order receipts.
void add_gap_records(uint64_t stream_id, uint64_t base, uint64_t missing, std::span<const wire::AckRange> ranges,
                     ControlRecords& requests, ControlRecords& ack_ranges);

}  // namespace qel::mesh
