#pragma once
// One open channel of the event-log store: an append-only run of events numbered by a 64-bit
// sequence, each with an opaque payload and a wall-clock timestamp.
//
// Every retained payload lives in memory in the file's heap, with an index that maps each
// sequence number to its payload and one timestamp per index entry. A persistent file also writes
// every batch to the live generation of its channel directory through its `DiskSegment`; a memory
// file has none.
//
// Thread-safety: one state lock serialises appends, reads, trims, retention and compaction of a
// file; operations on different files are independent. An append to a persistent file holds the
// lock across its disk writes, so it runs on the blocking pool (`append_async`), never on a
// runtime worker. Nothing here is fatal.
//
// Lifetime: a file is shared by whoever works on the channel. When the last holder drops it, its
// background sync task is told to stop and every tail subscriber's stream ends after its queued
// items.

#include "src/adapter/qel/redex/disk_segment.hpp"
#include "src/adapter/qel/redex/file_config.hpp"
#include "src/adapter/qel/redex/index_entry.hpp"
#include "src/adapter/qel/redex/memory_segment.hpp"
#include "src/adapter/qel/redex/redex_error.hpp"
#include "src/adapter/qel/redex/replication_message.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/channel/channel_id.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qel::redex {

// What a tail subscriber receives: each event from its `from_seq` on, or `Lagged` just before its
// stream is cut because it fell behind.
using TailItem = Result<RedexEvent, RedexError>;

// A subscriber's place in the file's fan-out.
struct TailSubscriber {
  runtime::mpsc::Sender<TailItem> tx;
  uint64_t from_seq = 0;
};

// The poison text an append fails with once a rollback could not restore the disk.
inline constexpr std::string_view kPoisonedText =
    "redex segment is poisoned (partial-write rollback could not restore on-disk state to match in-memory); close "
    "and re-open the channel to recover";

// Budgets of `read_sync_range`.
inline constexpr uint64_t kSyncEntryOverhead = 12;           // sequence and length fields of an entry
inline constexpr uint64_t kSyncHardCeiling = 64ull << 20;    // the largest cost of one entry
// The largest event a leader carries to its followers (67,108,852 bytes): its payload and its
// entry's 12 bytes together within the ceiling.
inline constexpr uint64_t kMaxReplicatedPayload = kSyncHardCeiling - kSyncEntryOverhead;
inline constexpr uint64_t kSyncDefaultBudget = 64ull << 20;  // max_bytes 0 or above the ceiling
inline constexpr uint64_t kSyncBackgroundBudget = 4ull << 20;

// The outcome of applying a leader's batch (`RedexFile::apply_sync_response`).
struct ApplyOutcome {
  enum class Kind : uint8_t { Applied, ChannelMismatch, NotContiguous, StartMismatch, Stale, Gap, Failed };

  Kind kind = Kind::Applied;
  uint64_t next_seq = 0;   // Applied, Stale, Gap
  uint64_t first_seq = 0;  // StartMismatch, Stale, Gap
  uint64_t start_seq = 0;  // StartMismatch
  uint64_t index = 0;      // NotContiguous
  bool retained = false;   // Gap
  wire::ChannelId response_channel;  // ChannelMismatch
  wire::ChannelId file_channel;      // ChannelMismatch
  std::string text;                  // Failed

  static ApplyOutcome applied(uint64_t next) { return {Kind::Applied, next}; }
  static ApplyOutcome channel_mismatch(wire::ChannelId response, wire::ChannelId file) {
    return {Kind::ChannelMismatch, 0, 0, 0, 0, false, response, file, {}};
  }
  static ApplyOutcome not_contiguous(uint64_t index) { return {Kind::NotContiguous, 0, 0, 0, index}; }
  static ApplyOutcome start_mismatch(uint64_t start, uint64_t first) { return {Kind::StartMismatch, 0, first, start}; }
  static ApplyOutcome stale(uint64_t first, uint64_t next) { return {Kind::Stale, next, first}; }
  static ApplyOutcome gap(bool retained, uint64_t first, uint64_t next) {
    return {Kind::Gap, next, first, 0, 0, retained};
  }
  static ApplyOutcome failed(std::string text) { return {Kind::Failed, 0, 0, 0, 0, false, {}, {}, std::move(text)}; }

  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// What a leader answers a sync request with.
using SyncAnswer = std::variant<SyncResponse, SyncRefusal>;

// What a persistent file starts from: the state recovered from its directory (or an empty one)
// and the segment that writes to it.
struct PersistentState {
  std::shared_ptr<DiskSegment> disk;
  wire::SharedBytes dat;  // the whole "dat", whose block becomes the heap at base 0 (not copied)
  std::vector<IndexEntry> index;
  std::vector<uint64_t> timestamps;  // one per index entry
  uint64_t next_seq = 0;
  std::vector<SideFile> side_files;  // what the open found in the channel directory, checked
};

// What `RedexFile::set_aside_from` moved out of the log.
struct SetAside {
  std::vector<RedexEvent> events;  // in order
  std::string path;                // the side file that keeps them (persistent files only)
};

// Whether a batch of `total` payload bytes fits a heap of `heap_len` bytes at `base`: not past
// 3 GiB of heap (`PayloadTooLarge` with the room left) and not past offset 0xFFFFFFFF
// (`SegmentOffsetOverflow` with the saturated end).
Status<RedexError> check_append_room(uint64_t base, uint64_t heap_len, uint64_t total);

class RedexFile {
 public:
  // A memory-only file: next sequence 0, an empty heap with capacity min(hint, 64 MiB).
  static std::shared_ptr<RedexFile> create_memory(wire::ChannelName name, RedexFileConfig config,
                                                  Clock& clock = Clock::system());
  // A persistent file over `state`. `sync_shutdown` is the notification its background sync task
  // ends on (signalled when the file is dropped); absent without a task.
  static std::shared_ptr<RedexFile> create_persistent(wire::ChannelName name, RedexFileConfig config,
                                                      PersistentState state,
                                                      std::shared_ptr<runtime::Notify> sync_shutdown,
                                                      Clock& clock = Clock::system());

  ~RedexFile();
  RedexFile(const RedexFile&) = delete;
  RedexFile& operator=(const RedexFile&) = delete;

  const wire::ChannelName& name() const noexcept { return name_; }
  const RedexFileConfig& config() const noexcept { return config_; }
  const std::shared_ptr<DiskSegment>& disk() const noexcept { return disk_; }
  Clock& clock() const noexcept { return *clock_; }

  // The next sequence; does not wait for an append in progress (it sees the end before it).
  uint64_t next_seq() const;
  bool closed() const noexcept { return closed_.load(); }
  // Refuses every later append with `Closed`.
  void close() noexcept { closed_.store(true); }

  // Whether the channel is replicated: opened with a replication configuration, or since a
  // replication runtime took it on (`mark_replicated`, which stays).
  bool replicated() const noexcept { return replicated_.load(); }
  void mark_replicated() noexcept { replicated_.store(true); }

  // Appends the payloads as consecutive events, all stamped with one wall-clock reading, and
  // returns the first one's sequence (nothing for an empty list, which changes nothing). Refused:
  // `Closed`; on a replicated file `PayloadTooLarge` (size, `kMaxReplicatedPayload`) for an event
  // larger than a leader carries, nothing written; `SeqMismatch` when `expected_next` is not the
  // next sequence; `PayloadTooLarge` and `SegmentOffsetOverflow` (see `check_append_room`); on a
  // persistent file `Io` when the segment is poisoned or a write failed (the files are cut back to
  // their lengths before the batch, and nothing in memory changed). Blocks on file I/O for a
  // persistent file.
  Result<std::optional<uint64_t>, RedexError> append_persistent_batch(uint64_t expected_next,
                                                                      std::span<const wire::SharedBytes> payloads);

  // Applies a leader's batch, syncing a persistent file's three files before it reports
  // `Applied`, whatever its fsync policy. Blocking.
  ApplyOutcome apply_sync_response(const wire::ChannelId& channel, const SyncResponse& response);

  // The readable events with sequence in [start, end), in order; entries whose payload fails its
  // checksum are left out.
  std::vector<RedexEvent> read_range(uint64_t start, uint64_t end);

  // Answers a follower's request from `since_seq` on within its byte budget. The batch is always a
  // run of consecutive sequences: it ends before a gap in the index's sequences and before the
  // first entry that fails its checksum, and when the first wanted entry itself fails, the answer
  // is a `Corrupt` refusal (counted in `corrupt_refusals`). A first event whose entry costs more
  // than the per-entry ceiling (64 MiB) is refused `TooLarge`, with its sequence in `first_retained`.
  SyncAnswer read_sync_range(const SyncRequest& request, const wire::ChannelId& channel);
  uint64_t corrupt_refusals() const noexcept { return corrupt_refusals_.load(); }

  // The first sequence the file holds, or its next sequence when it holds none.
  uint64_t first_seq() const;
  // XXH3-64 of the payload of the event at `seq`; nothing when the file does not hold it or its
  // payload fails its checksum.
  std::optional<uint64_t> event_hash(uint64_t seq) const;
  // The digest (prefix_digest.hpp) of the events this file holds with sequence in [from, to): read
  // from the running total the file keeps per event (made as events are appended, and from the
  // payloads when a persistent file is opened), so it costs two lookups whatever the range.
  uint64_t range_digest(uint64_t from, uint64_t to) const;
  // Where the unbroken run of events that ends just before `end` starts: every sequence in
  // [result, end) is held. `end` itself when the file does not hold `end - 1`.
  uint64_t held_run_start(uint64_t end) const;

  // Moves the events from `from` on out of the file (events its leader's group did not keep):
  // they are returned (in order) and the file continues at `from`, as if they had never been
  // appended. A persistent file first keeps them in a side file of its channel directory
  // (`keep_side_file`: "diverged-{from}-{end}", or "diverged-{from}-{end}.{n}" when the range was
  // set aside before; never over another set), then cuts "idx", "ts" and "dat" back in that order
  // and syncs them; a crash before the side file is in place leaves the events in the log, to be
  // set aside again, and one after it leaves them in the side file (and maybe still in the log,
  // whose next set-aside then finds the same set kept). Refused: `Closed`, a poisoned segment
  // (`Io`), a failure to keep the side file (`Io`, the log unchanged), a cut that could not be made
  // (`Io`, the segment poisoned; the set stays kept). A failed sync of the cut is not a refusal: a
  // crash can then only bring the kept events back into the log. `from` at or past the end
  // changes nothing. Blocks on file I/O for a persistent file. Readers that hold payloads keep them.
  Result<SetAside, RedexError> set_aside_from(uint64_t from);
  // The side files of a persistent file's directory: those its open found (a torn one is listed
  // as torn, never read) and those it has kept since. Empty for a memory file.
  std::vector<SideFile> side_files() const;

  // Moves a memory file forward to `target` (a later sequence), dropping every retained event.
  // Refused on a persistent file.
  Status<RedexError> skip_to(uint64_t target);

  // Retention: drops the oldest events beyond the configuration's count, byte and age limits. A
  // memory file drops them from memory; a persistent file first writes the retained events as a
  // new generation and switches the manifest to it (`compact_to`). Every failure is dropped, and
  // then nothing changed, on disk or in memory.
  void retention_pass();
  // Drops the `drop` oldest events, the heap below `dat_base` with them; for a persistent file by
  // compaction into the next generation, whose "dat" starts at `dat_base`. Refused, with disk and
  // memory untouched: a poisoned segment, an index and timestamp count that differ, the last
  // generation number already in use, a retained heap entry below `dat_base`, or any file-system
  // failure before the manifest names the new generation.
  Status<RedexError> compact_to(uint64_t drop, uint64_t dat_base);

  // A tail subscriber from `from_seq` on, with a queue of `capacity` items.
  runtime::mpsc::Receiver<TailItem> subscribe(uint64_t from_seq, std::size_t capacity);

  // Snapshots for callers and tests.
  std::vector<IndexEntry> index_snapshot() const;
  std::vector<uint64_t> timestamps_snapshot() const;
  uint64_t heap_base() const;
  uint64_t heap_len() const;
  std::size_t heap_capacity() const;
  std::size_t subscriber_count() const;
  // The heap's bytes [0, n) as a slice, for checking that reads share them.
  const uint8_t* heap_data_for_testing() const;
  // Test hook: moves an empty memory file's heap base (offset limits without gigabytes of data).
  void set_heap_base_for_testing(uint64_t base);

 private:
  RedexFile(wire::ChannelName name, RedexFileConfig config, Clock& clock);

  // Under `mu_`: the on-disk half of `compact_to`.
  Status<RedexError> compact_disk_locked(uint64_t drop, uint64_t dat_base) QEL_REQUIRES(mu_);
  // Under `mu_`: drops the first `drop` entries and the heap below `dat_base`.
  void drop_front_locked(uint64_t drop, uint64_t dat_base) QEL_REQUIRES(mu_);

  // Under `mu_`: offers each event to the subscribers in turn.
  void fan_out_locked(std::span<const RedexEvent> events) QEL_REQUIRES(mu_);
  // Under `mu_`: the running digest of every index entry, from the payloads in the heap.
  void rebuild_digests_locked() QEL_REQUIRES(mu_);
  // Under `mu_`: the running digest over the first `count` index entries.
  uint64_t running_digest_locked(std::size_t count) const QEL_REQUIRES(mu_);

  const wire::ChannelName name_;
  const RedexFileConfig config_;
  Clock* const clock_;
  std::atomic<uint64_t> next_seq_{0};  // changed under mu_

  mutable wire::Mutex mu_;
  MemorySegment heap_ QEL_GUARDED_BY(mu_);
  std::vector<IndexEntry> index_ QEL_GUARDED_BY(mu_);
  std::vector<uint64_t> timestamps_ QEL_GUARDED_BY(mu_);
  // One running digest per index entry: the sum of the digest terms of the entries up to and
  // including it, plus `digest_base_` (the sum of those dropped from the front).
  std::vector<uint64_t> digests_ QEL_GUARDED_BY(mu_);
  uint64_t digest_base_ QEL_GUARDED_BY(mu_) = 0;
  std::vector<TailSubscriber> subscribers_ QEL_GUARDED_BY(mu_);
  std::vector<SideFile> side_files_ QEL_GUARDED_BY(mu_);

  std::shared_ptr<DiskSegment> disk_;
  std::shared_ptr<runtime::Notify> sync_task_shutdown_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> replicated_{false};
  std::atomic<uint64_t> corrupt_refusals_{0};

};

// How many of the oldest events the limits drop: the largest of the count limit's excess, the
// events before the newest ones whose costs (payload length + 20, or 20 when inline) fit the byte
// limit, and the events up to the last one stamped before now minus the age limit (no age limit
// without a clock reading, `now_ns` absent).
uint64_t retention_drop_count(const RedexFileConfig& config, std::span<const IndexEntry> index,
                              std::span<const uint64_t> timestamps, std::optional<uint64_t> now_ns);

// Runs `file.append_persistent_batch` as one job on the runtime's blocking pool and awaits it.
asio::awaitable<Result<std::optional<uint64_t>, RedexError>> append_async(std::shared_ptr<RedexFile> file,
                                                                         uint64_t expected_next,
                                                                         std::vector<wire::SharedBytes> payloads);

}  // namespace qel::redex
