#pragma once
// The node's stream tables: the credit grants owed to peers (the pending grant table and its
// notifier), the notifier senders wait on for credit, the caches of which peers take selective
// acknowledgements and the restart record, and the stream-control counters. The tags peers
// announce and the blob transfers a stream reset ends are reached through the delivery tables'
// seams (peer_tag_lookup.hpp, blob_transfer.hpp).
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/mesh/streams/flush_wake.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/reliability/stream_entry.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qel::mesh {

// A stream whose receipts owe its peer a credit grant. The grant's consumed total is read from the
// stream when the grant is sent, so later receipts only raise it.
struct PendingGrant {
  std::shared_ptr<wire::PeerSession> session;
  std::shared_ptr<wire::StreamEntry> stream;
  wire::PeerAddr addr;  // the peer's address when the grant was recorded
};

// One pending grant per stream: a stream is queued when its first receipt since the last send
// marks it (`StreamEntry::mark_grant_pending`), and the sender takes the whole table at once.
// Thread-safe; the mutex is held only to append or to swap the list, never while waking.
class PendingGrantTable {
 public:
  // Queues `stream` unless it is queued already; wakes the sender (one permit) when it queued it.
  void record(const std::shared_ptr<wire::PeerSession>& session, const std::shared_ptr<wire::StreamEntry>& stream,
              const wire::PeerAddr& addr);
  // Empties `out` and moves every pending grant into it, leaving the table empty. The two lists
  // trade their storage, so once both have grown neither side allocates.
  void take(std::vector<PendingGrant>& out);
  size_t size() const;
  runtime::Notify& notifier() { return notify_; }

 private:
  mutable wire::Mutex mu_;
  std::vector<PendingGrant> pending_ QEL_GUARDED_BY(mu_);
  runtime::Notify notify_;
};

// Whether a peer announces selective acknowledgements ("qel.reliable.stream_ack_ranges@1"), as
// looked up at `checked` for its session `session_id`: an answer counts only for that session, and
// for 5 s (stream_control_sender.hpp).
struct AckRangesAnswer {
  bool supported = false;
  MonoTime checked;
  uint64_t session_id = 0;
};
using AckRangesCache = wire::ShardedMap<uint64_t, AckRangesAnswer>;  // node id -> answer

// The session on which each peer was found to take the restart record
// ("qel.reliable.stream_restart@1"): that "yes" holds for that session while it lives (a peer held
// dead has its announcements taken out of the index, and a give-up happens only then), and for no
// other session of the peer.
using StreamRestartCache = wire::ShardedMap<uint64_t, uint64_t>;  // node id -> session id

// Only incremented, relaxed; counts successful sends.
struct ControlKindCounters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> records{0};
};
struct StreamControlCounters {
  ControlKindCounters grants;                // 0x0B00
  ControlKindCounters retransmit_requests;   // 0x0B01
  ControlKindCounters resets;                // 0x0B02
  ControlKindCounters ack_ranges;            // 0x0B03
  std::atomic<uint64_t> retransmitted{0};    // stream packets sent again
};

struct StreamTables {
  std::shared_ptr<PendingGrantTable> grants;
  // Woken (wake-all) whenever a peer's grant or acknowledgement was applied to a stream, so a
  // sender waiting for credit or room tries again at once.
  std::shared_ptr<runtime::Notify> credit;
  std::shared_ptr<AckRangesCache> ack_ranges;
  std::shared_ptr<StreamRestartCache> stream_restart;
  std::shared_ptr<StreamControlCounters> counters;
  std::shared_ptr<FlushWake> flush;  // wakes the resting flush task

  static StreamTables create();
};

}  // namespace qel::mesh
