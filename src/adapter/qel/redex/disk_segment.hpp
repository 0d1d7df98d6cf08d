#pragma once
// The open on-disk side of one persistent channel file: append handles on the live generation's
// "idx", "dat" and "ts", a second descriptor of each for syncing, their committed lengths, the
// counters that decide when a background sync is wanted, and the poisoned flag.
//
// Shared between the channel file (which appends under its state lock) and the file's background
// sync task. Each of the six descriptors has its own mutex; appends take dat, idx, ts one at a
// time, `sync_all` takes the three sync descriptors one at a time, and only a generation switch
// takes all six together (dat, idx, ts, dat-sync, idx-sync, ts-sync). A sync never holds up an
// append: it works on the duplicated descriptors. Lengths, counters, the generation and the
// poisoned flag are atomics.
//
// Poisoning: when a rollback cannot restore a file to its committed length, the segment no longer
// knows what the disk holds. It stays poisoned for its life: appends and compaction refuse, and
// only reopening the channel (a new segment built from what is on disk) clears it.

#include "src/adapter/qel/redex/file_config.hpp"
#include "src/adapter/qel/redex/redex_error.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace qel::redex {

enum class SegmentFile : uint8_t { Dat = 0, Idx = 1, Ts = 2 };

std::string_view segment_file_name(SegmentFile file);

// The six descriptors of one generation and the sizes of its three files.
struct SegmentFiles {
  std::array<EnvFd, 3> append;  // by SegmentFile
  std::array<EnvFd, 3> sync;
  std::array<uint64_t, 3> len{};
};

// Opens (creating, 0600) "idx", "dat" and "ts" of the generation directory, in that order, for
// reading and appending, duplicates each descriptor and takes each file's size.
Result<SegmentFiles, OsError> open_segment_files(StorageEnv& env, const std::string& generation_dir);

class DiskSegment {
 public:
  // Opens the live files of `generation` under `channel_dir`, whose directory must exist.
  static Result<std::shared_ptr<DiskSegment>, RedexError> open(StorageEnv& env, std::string channel_dir,
                                                               uint32_t generation, const SyncPlan& plan);

  DiskSegment(StorageEnv& env, std::string channel_dir, uint32_t generation, SegmentFiles files,
              const SyncPlan& plan);

  StorageEnv& env() const noexcept { return *env_; }
  const std::string& dir() const noexcept { return dir_; }
  uint32_t generation() const noexcept { return generation_.load(); }
  bool poisoned() const noexcept { return poisoned_.load(); }
  uint64_t len(SegmentFile file) const noexcept { return lens_[index(file)].load(); }
  uint64_t sync_every_events() const noexcept { return sync_every_events_; }
  uint64_t sync_every_bytes() const noexcept { return sync_every_bytes_; }
  uint64_t events_since_sync() const noexcept { return events_since_sync_.load(); }
  uint64_t bytes_since_sync() const noexcept { return bytes_since_sync_.load(); }
  // How much of "ts" the last successful `sync_all` covered: every record whose timestamp lies
  // within it, with its "dat" and "idx" bytes, is on stable storage. 0 until the first sync: what
  // the files held when they were opened may be page cache that a killed writer never synced.
  uint64_t durable_ts_len() const noexcept { return durable_ts_len_.load(); }

  // Woken (notify-one) when an append reaches a sync threshold; awaited by the sync task.
  const std::shared_ptr<runtime::Notify>& sync_wanted() const noexcept { return sync_wanted_; }

  // Writes `bytes` at the end of the file; on success its committed length grows by their size.
  // A failure leaves the length as it was (the caller rolls back).
  Status<OsError> append(SegmentFile file, std::span<const uint8_t> bytes);
  // Rollback of a partial append: cuts the file to `length` and records it as committed. A failure
  // poisons the segment.
  void truncate_file(SegmentFile file, uint64_t length);
  // The sync counters after a batch of `events` events that wrote `bytes_written` bytes; signals
  // `sync_wanted` when a threshold is reached.
  void note_appended(uint64_t events, uint64_t bytes_written);

  // Syncs dat, idx and ts (in that order) through their sync descriptors. The first failure is
  // returned and the rest are skipped; success zeroes the byte counter.
  Status<RedexError> sync_all();

  // Makes `generation` with `files` live: under all six locks, runs `publish` (the manifest
  // switch); when it succeeds the new descriptors replace the old ones, which close, and the new
  // files count as durable whole (the caller has synced them). A failure of `publish` changes
  // nothing and closes the new descriptors. Not checked by the lock analysis: it takes the six
  // locks together and writes each file's descriptor by index, which the analysis cannot match.
  Status<OsError> switch_generation(uint32_t generation, SegmentFiles files,
                                    const std::function<Status<OsError>()>& publish) QEL_NO_THREAD_SAFETY_ANALYSIS;

  // Test hook: marks the segment poisoned.
  void poison_for_testing() noexcept { poisoned_.store(true); }

 private:
  static std::size_t index(SegmentFile file) { return static_cast<std::size_t>(file); }

  struct Guarded {
    wire::Mutex mu;
    EnvFd fd QEL_GUARDED_BY(mu);
  };

  StorageEnv* env_;
  const std::string dir_;
  const uint64_t sync_every_events_;
  const uint64_t sync_every_bytes_;
  std::shared_ptr<runtime::Notify> sync_wanted_ = std::make_shared<runtime::Notify>();
  std::array<Guarded, 3> append_;
  std::array<Guarded, 3> sync_;
  std::array<std::atomic<uint64_t>, 3> lens_;
  std::atomic<uint64_t> events_since_sync_{0};
  std::atomic<uint64_t> bytes_since_sync_{0};
  std::atomic<uint64_t> durable_ts_len_{0};
  std::atomic<uint32_t> generation_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace qel::redex
