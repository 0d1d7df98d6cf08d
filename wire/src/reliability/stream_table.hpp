#pragma once
// A session's streams: the table of stream entries with their send credit, the counter that
// gives each new entry its generation, the count of packets held for in-order delivery, the
// record of recently closed stream ids and the list of streams waiting for a reset message.
//
// A session holds one `StreamTable` in a `shared_ptr` (or hands out an aliasing `shared_ptr` to
// a member): reservations keep the table alive until they are handed on or given back.
//
// Thread-safety: every operation may be called from any thread. Entries live in sharded maps
// (a few shards: a session's streams are used by few threads at once, and an idle session's table
// stays small) with a reader/writer lock per shard; credit, sequence and activity are atomics. Lock order:
// shard lock, then an entry's mode lock or reorder lock. Nothing here is fatal except a stream's
// sequence counter reaching the end of the u64 range. Time comes from the `Clock` given at
// construction (monotonic for close records, wall-clock ns for activity), which must outlive the
// table.

#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/reliability/packet_handle.hpp"
#include "wire/src/reliability/stream_entry.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qel::wire {

class StreamTable;

// Why a reservation was refused; the values are the status codes the session layer reports.
enum class ReserveStatus : uint8_t {
  kNotEnoughCredit = 2,
  kNoSuchStream = 3,    // absent, or another generation of the id
  kSessionReplaced = 4, // the caller's session id is not this table's
};

// How `hold_packet` ended.
enum class HoldOutcome : uint8_t {
  Held = 0,      // a new sequence: the held count went up by one
  Replaced = 1,  // the sequence was held already: the new packet took the old one's place
  Refused = 2,   // the entry has left the table
};

// The outcome of `close_stream`, with its status code.
enum class CloseStatus : uint8_t {
  kClosed = 0,
  kNoSuchStream = 1,
  kNewerStream = 2,     // the id belongs to a stream of another generation
  kSessionReplaced = 3,
};

// Holds a reservation's credit and sequence numbers. Destroying it while armed gives them back
// (`release_stream_credit`); the sender disarms it once the reserved packets are handed on.
class ReservationGuard {
 public:
  ReservationGuard() = default;
  ReservationGuard(std::shared_ptr<StreamTable> session, uint64_t stream_id, uint64_t generation,
                   uint64_t first_sequence, uint32_t bytes, uint64_t count = 1, bool reliable = false);
  ReservationGuard(ReservationGuard&& other) noexcept;
  ReservationGuard& operator=(ReservationGuard&& other) noexcept;
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  uint64_t stream_id() const { return stream_id_; }
  uint64_t generation() const { return generation_; }
  uint64_t first_sequence() const { return first_sequence_; }
  uint32_t bytes() const { return bytes_; }
  uint64_t count() const { return count_; }
  bool reliable() const { return reliable_; }

 private:
  friend void release_stream_credit(ReservationGuard& guard);

  std::shared_ptr<StreamTable> session_;
  uint64_t stream_id_ = 0;
  uint64_t generation_ = 0;
  uint64_t first_sequence_ = 0;
  uint32_t bytes_ = 0;
  uint64_t count_ = 1;
  bool reliable_ = false;
  bool armed_ = false;
};

struct StreamReservation {
  bool start = false;           // this reservation fixed the stream's reliable start
  uint64_t first_sequence = 0;  // the reserved sequences are first .. first + count - 1
  ReservationGuard guard;
};

// Takes `bytes` of the stream's credit (unless its window is 0) and `packet_count` sequence
// numbers (at least one). `reliable` claims the stream's reliable start for the first reliable
// reservation. A refusal for credit changes nothing but the stream's stall counter.
Result<StreamReservation, ReserveStatus> reserve_stream_credit(const std::shared_ptr<StreamTable>& session,
                                                               uint64_t stream_id, uint64_t expected_session_id,
                                                               uint64_t generation, uint32_t bytes,
                                                               uint32_t packet_count, bool reliable);

// The claim of a send that does not wait for credit (single messages on a stream of their own):
// gets or makes the stream's entry, charges `charge` bytes at once (`StreamEntry::charge_credit`:
// what credit there is, the shortfall as debt), stamps its activity and takes its next sequence
// number, all under the entry's shard lock. The guard gives the charge and (when no later number
// was taken) the sequence number back unless the sender disarms it.
StreamReservation charge_stream_credit(const std::shared_ptr<StreamTable>& session, uint64_t stream_id,
                                       uint32_t charge);

// Gives an armed reservation back and disarms it: repays the stream's credit debt first and
// returns the rest to its credit, and returns the sequence number when it was the only one
// reserved and none was reserved after it. The numbers of a reliable reservation that stay taken
// go out as empty packets (`StreamEntry::filled_sequences`), each keeping its 84 bytes of the
// charge. Nothing happens for a disarmed guard or when the stream is gone or of another generation.
void release_stream_credit(ReservationGuard& guard);

// A timeout of (seconds, nanoseconds) in nanoseconds, saturating at 2^64 - 1.
uint64_t saturating_timeout_ns(uint64_t seconds, uint32_t nanos);

class StreamTable {
 public:
  static constexpr uint64_t kUnboundedTimeout = std::numeric_limits<uint64_t>::max();
  static constexpr Nanos kCloseMemory = std::chrono::seconds(2);
  static constexpr uint32_t kDefaultWindow = 65536;
  static constexpr uint64_t kReceiveModeWindow = 128;  // the reliable window of kDefaultWindow
  // What a held packet costs beyond its payload's block: its reorder-buffer node and the block's
  // own header, rounded up.
  static constexpr uint64_t kHeldPacketOverhead = 256;
  // Shards of the stream map and of the close records.
  static constexpr size_t kShards = 4;

  // `session_id`: the session this table belongs to; `reliable_by_default`: streams made on
  // first sight start reliable.
  StreamTable(uint64_t session_id, bool reliable_by_default, const Clock& clock);
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  uint64_t session_id() const { return session_id_; }
  bool reliable_by_default() const { return reliable_by_default_; }

  // The entry of `stream_id`, made with the default settings when absent (reliable when the table's
  // default says so, or when `reliable` is set).
  std::shared_ptr<StreamEntry> get_or_create_stream(uint64_t stream_id, bool reliable = false);
  // The same, except that no entry is made while the table holds `max_streams` or more: then null,
  // and the refusal is counted (`streams_refused`). For entries a peer's packets would make: a new
  // entry takes `receive_window` bytes as its receive window and a reliable window of
  // clamp(receive_window / 512, 32, 16384) packets (its reorder reach).
  std::shared_ptr<StreamEntry> get_or_create_stream_within(uint64_t stream_id, uint64_t max_streams,
                                                           bool reliable = false,
                                                           uint64_t receive_window = kDefaultWindow);
  // The entry of `stream_id`, or null.
  std::shared_ptr<StreamEntry> find_stream(uint64_t stream_id) const;
  // Opens a stream explicitly and returns its generation. An existing entry is kept (and switched
  // to reliable when asked); a new one takes the given window for credit and receive accounting
  // and a reliable window of clamp(window / 512, 32, 16384) packets.
  uint64_t open_stream_entry(uint64_t stream_id, bool reliable, uint8_t weight, uint32_t window_bytes);

  // Switches a stream to the reliable mode, or for a stream already reliable honours the peer's
  // first start request by advancing the receive position to `start`. A later start from the peer
  // (its sender gave the packets before it up and starts the stream again) moves the position
  // forward to `start` too, never back. What is held below the new position stays, to be delivered
  // in order before it (its sender counts it acknowledged), except after a reset (`reset_receive_side`):
  // the first start after one drops what is held below it, since only packets sent before the reset
  // lie there, delivered already or given up. When not from the peer, `start` is ignored and the
  // new mode continues at the old receive position. Returns whether anything changed.
  bool upgrade_stream_to_reliable(StreamEntry& entry, bool from_peer, uint64_t start);
  // The peer's sender gave packets up and starts the stream again at `point` (a restart record,
  // flush_task.hpp): the receive position moves forward to it, never back, as a start from the
  // peer does (`upgrade_stream_to_reliable`); what is held below it stays, to be delivered first.
  // A stream the move leaves holding packets is listed for release (`take_due_streams`): no packet
  // of its own may come to release them. Returns whether the position moved.
  bool restart_receive_side(const std::shared_ptr<StreamEntry>& entry, uint64_t point);
  // Whether a stream is listed for release; one atomic load.
  bool has_due_streams() const { return due_pending_.load(std::memory_order_acquire) != 0; }
  // Takes the streams listed for release, each once, in the order they were listed. The receive
  // path takes them after each packet and releases what they hold below their receive positions.
  std::vector<std::shared_ptr<StreamEntry>> take_due_streams();

  CloseStatus close_stream(uint64_t stream_id, uint64_t expected_session_id, uint64_t generation);
  // True for a stream closed less than 2 s ago (or when the clock reads earlier than the close).
  bool was_recently_closed(uint64_t stream_id);

  // Removes streams idle for longer than `idle_timeout_ns` (wall clock), then the least recently
  // active ones while more than `max_streams` remain. A removed stream that held packets or had
  // receive gaps is queued for a reset. Also forgets close records older than 2 s.
  void sweep_idle_streams(uint64_t idle_timeout_ns, uint64_t max_streams);

  // Returns the receiving side of a stream to where it started, for a peer that gave the stream up:
  // highest received 0, the mode's receive tracking cleared, the receive start back to 0 (reliable)
  // or none, the peer's start forgotten, every held packet dropped. Credit, the sending side and the
  // generation stay. Returns the number of packets dropped.
  size_t reset_receive_side(StreamEntry& entry);

  bool stream_has_buffered_packets(uint64_t stream_id) const;
  // Adds the id to the pending-reset list unless it is there.
  void queue_stream_reset(uint64_t stream_id);
  // Takes the pending-reset list, in the order the ids were queued.
  std::vector<uint64_t> take_pending_resets();

  // Holds a packet that arrived ahead of its turn under its header sequence number. One with a
  // sequence already held replaces the held one: the held bytes follow, the held count stays.
  // Refused (the packet dropped) when the entry has been removed from the table. A payload that
  // fills less than half of its block is copied out of it first (`SharedBytes::compacted`), so a
  // held packet never keeps a whole receive block; the entry's held bytes grow by `held_cost`.
  HoldOutcome hold_packet(StreamEntry& entry, DecryptedPacket packet);
  // What holding `payload` keeps: its block's capacity plus `kHeldPacketOverhead`.
  static uint64_t held_cost(const SharedBytes& payload) noexcept;
  // Takes out the held packet with the lowest sequence when that sequence is below `position`;
  // nothing when the buffer is empty or its lowest sequence is not below `position`.
  std::optional<DecryptedPacket> take_ready_packet(StreamEntry& entry, uint64_t position);

  // Calls f(StreamEntry&) for every stream, one shard at a time under its read lock (f may take
  // the entry's mode lock, never a table lock). Once f returned true it is not called again;
  // returns whether it did.
  template <typename F>
  bool any_stream(F&& f) const {
    bool found = false;
    streams_.for_each([&](const auto&, const std::shared_ptr<StreamEntry>& entry) {
      if (!found && f(*entry)) found = true;
    });
    return found;
  }

  // Appends every entry of the table to `out` (a snapshot; entries may go or come meanwhile).
  void snapshot_streams(std::vector<std::shared_ptr<StreamEntry>>& out) const;

  size_t stream_count() const { return streams_.size(); }
  uint64_t held_packet_count() const { return held_packets_.load(std::memory_order_acquire); }
  size_t closed_record_count() const { return closed_.size(); }
  uint64_t streams_refused() const { return streams_refused_.load(std::memory_order_relaxed); }

 private:
  friend Result<StreamReservation, ReserveStatus> reserve_stream_credit(const std::shared_ptr<StreamTable>&,
                                                                        uint64_t, uint64_t, uint64_t,
                                                                        uint32_t, uint32_t, bool);
  friend void release_stream_credit(ReservationGuard& guard);
  friend StreamReservation charge_stream_credit(const std::shared_ptr<StreamTable>&, uint64_t, uint32_t);

  using StreamMap = ShardedMap<uint64_t, std::shared_ptr<StreamEntry>>;

  Result<StreamReservation, ReserveStatus> reserve(const std::shared_ptr<StreamTable>& self, uint64_t stream_id,
                                                   uint64_t expected_session_id, uint64_t generation,
                                                   uint32_t bytes, uint32_t packet_count, bool reliable);
  std::shared_ptr<StreamEntry> make_entry(uint64_t stream_id, const StreamSettings& settings);
  void give_back(const ReservationGuard& guard);
  // After an entry left the map: records the close and drops its held packets. From the sweep,
  // also queues a reset when the peer may be waiting on something.
  void retire(StreamEntry& entry, bool reset_when_needed);
  // Drops the held packets of `entry` below `position`.
  void drop_held_below(StreamEntry& entry, uint64_t position);
  // The held packets below `position` and their bytes, taken out (the caller holds the reorder
  // lock); the held count is lowered by their number.
  std::map<uint64_t, DecryptedPacket> take_held_below(StreamEntry& entry, uint64_t position)
      QEL_REQUIRES(entry.reorder_lock_);
  void record_close(uint64_t stream_id);
  // Lists `entry` for release unless it is listed.
  void note_due(const std::shared_ptr<StreamEntry>& entry);
  void prune_close_records();
  uint64_t wall_ns() const { return unix_nanos(clock_.wall()); }

  const uint64_t session_id_;
  const bool reliable_by_default_;
  const Clock& clock_;
  StreamMap streams_;
  std::atomic<uint64_t> next_generation_{1};
  std::atomic<uint64_t> held_packets_{0};
  std::atomic<uint64_t> streams_refused_{0};
  ShardedMap<uint64_t, MonoTime> closed_;
  std::atomic<size_t> closed_prune_mark_;
  wire::Mutex resets_lock_;
  std::vector<uint64_t> pending_resets_ QEL_GUARDED_BY(resets_lock_);
  std::unordered_set<StreamMap::Key, StreamMap::KeyHash> pending_reset_ids_ QEL_GUARDED_BY(resets_lock_);
  wire::Mutex due_lock_;
  std::vector<std::shared_ptr<StreamEntry>> due_ QEL_GUARDED_BY(due_lock_);
  std::atomic<uint8_t> due_pending_{0};
};

}  // namespace qel::wire
