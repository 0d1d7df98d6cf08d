#pragma once
// One stream of a session: the counter that numbers its packets, its reliability mode, its send
// credit and what the peer acknowledged of it, and on the receiving side what arrived (the highest
// sequence, the bytes consumed that credit grants report back, whether a grant is pending) and the
// packets held for in-order delivery.
//
// Entries are made and removed only by their `StreamTable` and shared through `shared_ptr`, so a
// holder may outlive the entry's removal (it then reads `open() == false`).
//
// Thread-safety: the counters are atomics read and updated without any table lock. The mode is
// reached only through `with_mode` (the mode lock); the reorder buffer only through the table
// (the reorder lock). When a shard lock is held too it is taken first.

#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/reliability/packet_handle.hpp"
#include "wire/src/reliability/reliability_mode.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qel::wire {

class StreamTable;
struct StreamReservation;

// Stream settings fixed when the entry is made.
struct StreamSettings {
  bool reliable = false;
  uint32_t credit_window = 65536;    // 0 disables credit checks
  uint64_t receive_window = 65536;   // bytes
  uint32_t receive_accounting = 65536;
  uint8_t weight = 1;                // router weight, at least 1
  uint64_t mode_window = 128;        // packets, for a reliable mode
};

class StreamEntry {
 public:
  StreamEntry(uint64_t id, uint64_t generation, const StreamSettings& settings, uint64_t now_ns,
              std::unique_ptr<ReliabilityMode> mode);
  StreamEntry(const StreamEntry&) = delete;
  StreamEntry& operator=(const StreamEntry&) = delete;

  uint64_t id() const { return id_; }
  uint64_t generation() const { return generation_; }

  // Runs f(ReliabilityMode&) under the mode lock and returns its result.
  template <typename F>
  decltype(auto) with_mode(F&& f) {
    wire::MutexLock lock(mode_lock_);
    return std::forward<F>(f)(*mode_);
  }

  uint64_t next_sequence() const { return next_sequence_.load(std::memory_order_acquire); }
  // Wall-clock ns of the creation or the last reservation; receive paths may refresh it.
  uint64_t last_activity_ns() const { return last_activity_.load(std::memory_order_acquire); }
  void touch(uint64_t now_ns) { last_activity_.store(now_ns, std::memory_order_release); }
  // The sequence from which the stream is reliable; absent while it is not.
  std::optional<uint64_t> reliable_from() const { return signed_slot(reliable_from_); }
  // The first sequence of the first reliable reservation, or the point the stream started again
  // from after a give-up towards a peer that takes the start again (`collect_due`); absent until
  // one is claimed. The packet with this sequence is sent as the stream's start (header flag 0x40).
  std::optional<uint64_t> reliable_start() const { return signed_slot(reliable_start_); }
  // The point the stream started again from after its last give-up (0: it never gave up): every
  // sequence below it is done, acknowledged or given up, and the peer is told to move its receive
  // point up to it.
  uint64_t restart_point() const { return restart_point_.load(std::memory_order_acquire); }
  uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_acquire); }
  uint64_t credit_debt() const { return credit_debt_.load(std::memory_order_acquire); }
  uint64_t credit_stalls() const { return credit_stalls_.load(std::memory_order_relaxed); }
  uint64_t receive_window() const { return receive_window_; }
  uint32_t receive_accounting() const { return receive_accounting_; }
  uint32_t credit_window() const { return credit_window_; }
  uint32_t credit_available() const { return credit_available_.load(std::memory_order_acquire); }
  // What the packets held in the reorder buffer keep (`StreamTable::held_cost` each: the payload's
  // block and a fixed per-packet overhead), read under the reorder lock.
  uint64_t held_bytes() const {
    wire::MutexLock lock(reorder_lock_);
    return held_bytes_;
  }
  bool open() const { return open_.load(std::memory_order_acquire) != 0; }
  bool reliable() const { return reliable_.load(std::memory_order_acquire) != 0; }
  bool start_from_peer() const { return start_from_peer_.load(std::memory_order_acquire) != 0; }
  uint8_t weight() const { return weight_; }

  // ---- send side: what the peer reported back ----
  // The consumed total of the last credit grant that moved the acknowledgement.
  uint64_t bytes_acknowledged() const { return bytes_acknowledged_.load(std::memory_order_acquire); }
  uint64_t grants_received() const { return grants_received_.load(std::memory_order_relaxed); }
  // A credit grant from the peer: the peer consumed `consumed` bytes of this stream so far;
  // `settled` is what the mode counts done of what it sent (`ReliabilityMode::settled_bytes`:
  // acknowledged or given up), read after the grant's acknowledgement was applied. Counts the
  // grant; with credit checks (window non-zero), acknowledges up to min(bytes sent, max(consumed,
  // settled)), repays credit debt out of the newly acknowledged bytes first and returns the rest to
  // the credit, never above the window. Returns whether credit was returned.
  // Either figure alone covers only bytes the peer took or this end gave up, so credit never comes
  // back for a packet still in flight: the peer's consumed total may lag its acknowledgement, and
  // never counts packets given up that did not arrive, which the settled bytes do.
  bool apply_credit_grant(uint64_t consumed, uint64_t settled = 0);
  // The same for an acknowledgement that is not a grant (ranges, a gap report): acknowledges up to
  // min(bytes sent, settled); counts no grant.
  bool acknowledge_settled(uint64_t settled);

  // ---- receive side ----
  uint64_t highest_received() const { return highest_received_.load(std::memory_order_acquire); }
  void raise_highest_received(uint64_t sequence);
  // Datagram bytes this end has counted on receipt; saturates.
  uint64_t bytes_consumed() const { return bytes_consumed_.load(std::memory_order_acquire); }
  // Adds `bytes` and returns the new total.
  uint64_t add_consumed(uint64_t bytes);
  uint64_t grants_sent() const { return grants_sent_.load(std::memory_order_relaxed); }
  void count_grant_sent() { grants_sent_.fetch_add(1, std::memory_order_relaxed); }
  // A credit grant for this stream waits to be sent. `mark_grant_pending` returns true when it
  // set the mark (the caller then queues the stream); the sender clears it before it reads the
  // consumed total, so a receipt after that queues the stream again.
  bool mark_grant_pending() { return grant_pending_.exchange(1, std::memory_order_acq_rel) == 0; }
  void clear_grant_pending() { grant_pending_.store(0, std::memory_order_seq_cst); }
  bool grant_pending() const { return grant_pending_.load(std::memory_order_acquire) != 0; }

  // Records a packet that has left (`ReliabilityMode::on_send`) under the mode lock. The peer may
  // have acknowledged it already (its grant came before the send completed here): then the mode
  // counts it settled at once, and its bytes come back to the credit now rather than at the next
  // grant, which an idle stream never gets. Returns whether credit was returned.
  bool record_sent(SentPacket packet);
  // The flush task's timeout pass: `ReliabilityMode::collect_due` under the mode lock. When it
  // gives packets up (all that was in flight), the stream starts again past them, at once and under
  // the same lock: one sequence number is taken and never used, so that every number from the next
  // one on (the restart point) is reserved after the give-up; the mode gives up any packet below
  // that point it is handed later (`give_up_below`: one numbered before the give-up and recorded
  // after it). With `flag_start` (the peer takes a start again), the packet at the restart point
  // is sent as the stream's start (0x40). The sender knows exactly what it gave up
  // (`ReliableMode::given_up`), and the peer is told the restart point (flush_task.hpp).
  std::vector<SentPacket> collect_due(bool peer_dead, bool flag_start);
  // Whether the restart point is to be told to the peer now, for the flush task alone: at once
  // when `first` (just given up), then again 100 ms later and after twice as long each time, at
  // most 2 s apart, until the peer's point reaches it (the caller checks). Notes it told when true.
  bool restart_tell_due(MonoTime now, bool first);

  // Numbers of reliable reservations given back after a later number was taken: no packet of
  // theirs went out, and a reliable peer's receive point cannot pass a number no packet carries.
  // Each goes out as an empty packet instead (no events; the start flag when it is the stream's
  // start, `reliable_start`), kept in flight and resent like any other (`ReliabilityMode::fill`),
  // charged what every receiver counts for it (`kFillCharge`); the rest of the reservation's credit
  // comes back.
  uint64_t filled_sequences() const { return filled_.load(std::memory_order_relaxed); }
  // The datagram size of an empty packet (header and tag), which is what a receiver counts for it.
  static constexpr uint64_t kFillCharge = kHeaderLen + kPacketTagLen;

  // Charges `cost` bytes without waiting for credit: takes what credit there is and records the
  // shortfall as debt, to be repaid first when credit comes back. Adds `cost` to bytes sent.
  // Nothing happens on a stream without credit checks (window 0).
  void charge_credit(uint64_t cost);

 private:
  friend class StreamTable;
  friend class ReservationGuard;
  friend StreamReservation charge_stream_credit(const std::shared_ptr<StreamTable>&, uint64_t, uint32_t);

  static std::optional<uint64_t> signed_slot(const std::atomic<int64_t>& slot) {
    const int64_t v = slot.load(std::memory_order_acquire);
    if (v == -1) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  struct Reserved {
    bool granted = false;  // false: not enough credit
    bool start = false;
    uint64_t first = 0;
  };
  // Takes credit and `count` sequence numbers for a reservation (the caller holds a shard lock).
  Reserved try_reserve(uint32_t bytes, uint64_t count, bool reliable, uint64_t now_ns);
  // Takes the next sequence number and stamps the activity (the caller holds a shard lock).
  uint64_t take_sequence(uint64_t now_ns);
  // Gives a reservation back: its credit, and its sole sequence when no later one was taken. A
  // reliable reservation whose numbers stay taken fills them instead (see `filled_sequences`).
  void give_back(uint32_t bytes, uint64_t first_sequence, uint64_t count, bool reliable);
  void give_back_credit(uint32_t bytes);
  // Acknowledges up to min(bytes sent, covered) (see `apply_credit_grant`).
  bool acknowledge(uint64_t covered);

  const uint64_t id_;
  std::atomic<uint64_t> next_sequence_{0};
  wire::Mutex mode_lock_;
  std::unique_ptr<ReliabilityMode> mode_ QEL_PT_GUARDED_BY(mode_lock_);
  std::atomic<uint64_t> last_activity_;
  std::atomic<int64_t> reliable_from_;
  std::atomic<int64_t> reliable_start_{-1};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> credit_debt_{0};
  std::atomic<uint64_t> credit_stalls_{0};
  std::atomic<uint64_t> bytes_acknowledged_{0};
  std::atomic<uint64_t> restart_point_{0};
  std::atomic<int64_t> restart_told_at_{0};  // MonoTime ticks
  std::atomic<uint32_t> restart_tells_{0};
  std::atomic<uint64_t> filled_{0};
  std::atomic<uint64_t> grants_received_{0};
  std::atomic<uint64_t> grants_sent_{0};
  std::atomic<uint64_t> highest_received_{0};
  std::atomic<uint64_t> bytes_consumed_{0};
  const uint64_t receive_window_;
  const uint32_t receive_accounting_;
  const uint64_t generation_;
  mutable wire::Mutex reorder_lock_;
  std::map<uint64_t, DecryptedPacket> reorder_buffer_ QEL_GUARDED_BY(reorder_lock_);
  uint64_t held_bytes_ QEL_GUARDED_BY(reorder_lock_) = 0;  // saturating
  const uint32_t credit_window_;
  std::atomic<uint32_t> credit_available_;
  std::atomic<uint8_t> open_{1};
  std::atomic<uint8_t> reliable_;
  std::atomic<uint8_t> start_from_peer_{0};
  std::atomic<uint8_t> reset_since_start_{0};  // a reset came since the peer's last start
  std::atomic<uint8_t> grant_pending_{0};
  std::atomic<uint8_t> release_due_{0};  // listed in the table's streams due for release
  const uint8_t weight_;
};

}  // namespace qel::wire
