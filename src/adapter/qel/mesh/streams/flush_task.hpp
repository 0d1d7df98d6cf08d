#pragma once
// The flush task: every 25 ms while any stream has a reliable packet unacknowledged (every 5 ms
// while one has a receive gap), for every session of the session table and every stream of it,
//   - resends (sealed afresh, see `PacketBuilder::rebuild`) the reliable packets whose
//     retransmission timeout ran out (`ReliabilityMode::collect_due`), one datagram at a time to
//     the session entry's destination; a packet past its last counted retransmission is given
//     up only when the session's peer is dead (`session_peer_dead`), else it goes out again;
//   - a stream that gave packets up starts again past them at once (`StreamEntry::collect_due`:
//     the restart point, above every number reserved before the give-up). A peer that takes it
//     ("qel.reliable.stream_restart@1", `peer_takes_stream_restart`) gets a restart record (0x0B02,
//     16 bytes: the stream and its restart point), again 100 ms later and then twice as long each
//     time (at most 2 s apart) until its receive point has reached the restart point, and the
//     packet at that point carries the start flag; any other peer gets the plain `StreamReset`
//     (8 bytes), once, and no start flag again. A `StreamReset` also goes for each stream the idle
//     sweep removed while the peer may still have waited on it;
//   - repeats the gap reports of streams with out-of-order receipts: a `RetransmitRequest` each,
//     and an `AckRanges` record each when the node uses selective acknowledgements and the peer
//     announces them.
// It never waits for or charges credit; failures are dropped. See stream_control_sender.hpp for
// the context and the sending rules. When a pass leaves no such stream the task rests on the
// stream tables' `FlushWake` (no timer) until a send, a hold or a sweep pokes it, then waits 5 ms
// before its next pass.

#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "wire/src/reliability/sent_packet.hpp"
#include "wire/src/reliability/stream_entry.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace qel::mesh {

// One pass of the flush task. Keeps its lists from pass to pass; one task at a time.
class FlushPass {
 public:
  asio::awaitable<void> run(const StreamControlContext& ctx);
  // Whether the last pass left a stream with a reliable packet unacknowledged or a receive gap.
  bool work_left() const { return work_left_; }
  // Whether the last pass left a stream with a receive gap.
  bool gaps_left() const { return gaps_left_; }

 private:
  asio::awaitable<void> flush_session(const StreamControlContext& ctx, const SessionTableEntry& entry);

  std::vector<SessionTableEntry> entries_;
  std::vector<std::shared_ptr<wire::StreamEntry>> streams_;
  std::vector<wire::SentPacket> due_;
  ControlRecords resets_;
  ControlRecords requests_;
  ControlRecords ranges_;
  bool work_left_ = true;  // a new task makes its first pass before it may rest
  bool gaps_left_ = false;
};

asio::awaitable<void> flush_task(StreamControlContext ctx);

}  // namespace qel::mesh
