// Retention and compaction: shortening a file from the front.

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::redex {
namespace {

// Counted once per kept event against `retention_max_bytes`: an inline entry costs this alone, and
// a heap entry costs its payload length plus this.
constexpr uint64_t kRecordCost = 20;

// The dat offset from which the events after the first `drop` need the heap.
uint64_t new_dat_base(std::span<const IndexEntry> index, uint64_t drop, uint64_t heap_end) {
  // Starts at the first kept entry, clamped so that a `drop` past the end yields `heap_end`.
  // Inline entries take no heap space and are skipped. Example: kept entries [inline, heap@100,
  // heap@150] give 100. If every kept entry is inline, or none is kept, `heap_end` is returned and
  // the whole heap is trimmed.
  for (std::size_t i = static_cast<std::size_t>(std::min<uint64_t>(drop, index.size())); i < index.size(); ++i) {
    if (!index[i].is_inline()) return index[i].offset;
  }
  return heap_end;
}

// A retained heap entry must lie at or above the new base, or the trim would take its payload.
Status<RedexError> check_not_below(const IndexEntry& e, uint64_t dat_base) {
  // Inline entries carry no heap payload, so their offset is never checked.
  if (e.is_inline() || e.offset >= dat_base) return Unit{};
  return RedexError::encode(fmt::format(
      "compact_to: heap entry with payload_offset={} below dat_base={} would corrupt the new dat layout", e.offset,
      dat_base));
}

}  // namespace

uint64_t retention_drop_count(const RedexFileConfig& config, std::span<const IndexEntry> index,
                              std::span<const uint64_t> timestamps, std::optional<uint64_t> now_ns) {
  const uint64_t n = index.size();
  uint64_t drop = 0;
  // Example: n = 10 with a limit of 4 gives drop = 6. A limit at or above n drops nothing here.
  if (config.retention_max_events && *config.retention_max_events < n) drop = n - *config.retention_max_events;
  if (config.retention_max_bytes) {
    uint64_t sum = 0;
    // Walks from the newest event backwards and stops at the first event that pushes the sum past
    // the budget; that event and all older ones go. Example: three heap events of 30 bytes each
    // cost 50 apiece. With a budget of 120 the sums are 50, 100, then 150 at i = 0, so drop = 1.
    for (std::size_t i = index.size(); i-- > 0;) {
      const uint64_t cost = index[i].is_inline() ? kRecordCost : index[i].len + kRecordCost;
      sum += cost;  // at most 2^32 entries of at most 2^32 + 20: no overflow
      if (sum > *config.retention_max_bytes) {
        drop = std::max<uint64_t>(drop, i + 1);
        break;
      }
    }
  }
  if (config.retention_max_age_ns && now_ns && !timestamps.empty()) {
    // Saturates at 0, so when `now` is below the maximum age nothing counts as old.
    const uint64_t cutoff = *now_ns > *config.retention_max_age_ns ? *now_ns - *config.retention_max_age_ns : 0;
    // The newest event older than the cutoff is dropped along with everything before it, whatever
    // those earlier timestamps say.
    for (std::size_t i = timestamps.size(); i-- > 0;) {
      if (timestamps[i] < cutoff) {
        drop = std::max<uint64_t>(drop, i + 1);
        break;
      }
    }
  }
  // The three limits combine by taking the largest drop, clamped to the index length.
  return std::min(drop, n);
}

void RedexFile::retention_pass() {
  if (!config_.retention_max_events && !config_.retention_max_bytes && !config_.retention_max_age_ns) return;
  const WallTime wall = clock_->wall();
  // A wall clock before the epoch gives no `now`, which turns off only the age limit. The clock is
  // read before taking the lock.
  const std::optional<uint64_t> now_ns =
      wall < WallTime{} ? std::nullopt : std::optional<uint64_t>(unix_nanos(wall));
  wire::MutexLock lock(mu_);
  const uint64_t drop = retention_drop_count(config_, index_, timestamps_, now_ns);
  if (drop == 0) return;
  const uint64_t dat_base = new_dat_base(index_, drop, heap_.end());
  // If the disk compaction fails, the in-memory file is left as it was, so memory never runs ahead
  // of disk.
  if (disk_ && !compact_disk_locked(drop, dat_base).ok()) return;
  drop_front_locked(drop, dat_base);
}

Status<RedexError> RedexFile::compact_to(uint64_t drop, uint64_t dat_base) {
  wire::MutexLock lock(mu_);
  drop = std::min<uint64_t>(drop, index_.size());
  // The disk path checks entries inside `compact_disk_locked`. The memory path checks every kept
  // entry first, so an error returns before anything is dropped.
  if (disk_) {
    if (auto compacted = compact_disk_locked(drop, dat_base); !compacted) return compacted;
  } else {
    for (std::size_t i = static_cast<std::size_t>(drop); i < index_.size(); ++i) {
      if (auto below = check_not_below(index_[i], dat_base); !below) return below;
    }
  }
  drop_front_locked(drop, dat_base);
  return Unit{};
}

void RedexFile::drop_front_locked(uint64_t drop, uint64_t dat_base) {
  const auto d = static_cast<std::ptrdiff_t>(std::min<uint64_t>(drop, index_.size()));
  // Taken before the erases below remove the prefix it is computed over.
  digest_base_ = running_digest_locked(static_cast<std::size_t>(d));
  digests_.erase(digests_.begin(), digests_.begin() + d);
  index_.erase(index_.begin(), index_.begin() + d);
  // The timestamps can be shorter than the index, so their erase is clamped separately.
  timestamps_.erase(timestamps_.begin(), timestamps_.begin() + std::min<std::ptrdiff_t>(d, timestamps_.size()));
  heap_.trim_to(dat_base);
  if (disk_) {
    // The new "dat" starts at offset 0.
    for (auto& e : index_) {
      // Rebases offsets onto the new dat. Example: an offset of 150 with `dat_base` 100 becomes
      // 50.
      if (!e.is_inline()) e.offset = e.offset > dat_base ? static_cast<uint32_t>(e.offset - dat_base) : 0;
    }
    heap_.set_base(0);
  }
}

Status<RedexError> RedexFile::compact_disk_locked(uint64_t drop, uint64_t dat_base) {
  DiskSegment& disk = *disk_;
  StorageEnv& env = disk.env();
  if (disk.poisoned()) return RedexError::io("redex segment is poisoned; refusing compact_to");
  // The index and timestamp files are written record for record below, so both vectors must have
  // the same length.
  if (index_.size() != timestamps_.size()) {
    return RedexError::io(fmt::format("compact_to: index/timestamp length mismatch ({} vs {})", index_.size(),
                                      timestamps_.size()));
  }
  const uint32_t old_gen = disk.generation();
  // Generations are numbered by adding one, so the maximum value would wrap around.
  if (old_gen == UINT32_MAX) {
    return RedexError::channel(
        "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)");
  }
  const uint32_t new_gen = old_gen + 1;

  const std::span<const IndexEntry> kept(index_.data() + drop, index_.size() - drop);
  std::vector<uint8_t> idx(kept.size() * kIndexRecordLen);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    IndexEntry e = kept[i];
    if (auto below = check_not_below(e, dat_base); !below) return below;
    // The same rebasing that `drop_front_locked` applies in memory, here applied to the records
    // about to be written.
    if (!e.is_inline()) e.offset = static_cast<uint32_t>(e.offset - dat_base);
    encode_index_record(e, idx.data() + i * kIndexRecordLen);
  }
  std::vector<uint8_t> ts(kept.size() * 8);
  for (std::size_t i = 0; i < kept.size(); ++i) wire::store_le<uint64_t>(ts.data() + 8 * i, timestamps_[drop + i]);
  // The heap holds exactly the live "dat" (base 0 for a persistent file).
  const std::span<const uint8_t> heap = heap_.bytes();
  // Converts `dat_base` into a position within the heap bytes, clamped at both ends. Example: with
  // heap base 0 and `dat_base` 100, the new dat is the heap bytes from position 100 on.
  const uint64_t from = std::min<uint64_t>(dat_base > heap_.base() ? dat_base - heap_.base() : 0, heap.size());
  const std::span<const uint8_t> dat = heap.subspan(static_cast<std::size_t>(from));

  const std::string& dir = disk.dir();
  const std::string new_dir = generation_dir(dir, new_gen);
  // On any failure only the half-built new generation is removed; the live generation stays
  // untouched.
  const auto fail = [&](const OsError& e) {
    remove_generation(env, dir, new_gen);  // the manifest never named it
    return Status<RedexError>(io_error_to_redex(e.code));
  };
  if (auto w = write_generation(env, dir, new_gen, idx, dat, ts); !w) return fail(w.error());
  auto opened = open_segment_files(env, new_dir);
  if (!opened) return fail(opened.error());
  // The manifest naming `new_gen` is written from within the switch.
  auto switched = disk.switch_generation(new_gen, std::move(*opened), [&] { return write_manifest(env, dir, new_gen); });
  if (!switched) return fail(switched.error());
  // The old generation is deleted only after the switch has succeeded.
  remove_generation(env, dir, old_gen);
  return Unit{};
}

}  // namespace qel::redex
