#include "src/adapter/qel/redex/redex_file.hpp"

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/prefix_digest.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qel::redex {
namespace {

// The events of a batch whose first sequence number is `first` and whose first payload lands at
// heap offset `offset` (checked to fit u32 by the caller), and each one's digest term: one hash of
// each payload gives both its checksum and its term.
std::vector<RedexEvent> batch_events(std::span<const wire::SharedBytes> payloads, uint64_t first, uint64_t offset,
                                     std::vector<uint64_t>& terms) {
  std::vector<RedexEvent> events;
  events.reserve(payloads.size());
  terms.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    const uint64_t hash = wire::xxh3_64(p.span());
    events.push_back({p, first + i, static_cast<uint32_t>(offset), static_cast<uint32_t>(p.size()),
                      static_cast<uint32_t>(hash) & kChecksumMask});
    terms.push_back(digest_term(first + i, hash));
    offset += p.size();
  }
  return events;
}

// Writes a batch to the segment: one write per file, dat then idx then ts, every event stamped
// `now`. A failure cuts back every file this batch touched and is returned.
Status<OsError> append_to_segment(DiskSegment& disk, std::span<const RedexEvent> events,
                                  std::span<const uint8_t> dat, uint64_t now) {
  std::vector<uint8_t> idx(events.size() * kIndexRecordLen);
  std::vector<uint8_t> ts(events.size() * 8);
  for (std::size_t i = 0; i < events.size(); ++i) {
    encode_index_record(events[i].entry(), idx.data() + i * kIndexRecordLen);
    wire::store_le<uint64_t>(ts.data() + i * 8, now);
  }

  struct Written {
    SegmentFile file;
    uint64_t before;
  };
  std::array<Written, 3> written{};
  std::size_t written_count = 0;
  const std::pair<SegmentFile, std::span<const uint8_t>> plan[] = {
      {SegmentFile::Dat, dat}, {SegmentFile::Idx, idx}, {SegmentFile::Ts, ts}};
  for (const auto& [file, bytes] : plan) {
    if (bytes.empty()) continue;
    const uint64_t before = disk.len(file);
    auto w = disk.append(file, bytes);
    if (!w) {
      disk.truncate_file(file, before);
      while (written_count > 0) {
        const Written& w_earlier = written[--written_count];
        disk.truncate_file(w_earlier.file, w_earlier.before);
      }
      return w.error();
    }
    written[written_count++] = {file, before};
  }
  disk.note_appended(events.size(), dat.size() + idx.size() + ts.size());
  return Unit{};
}

}  // namespace

Status<RedexError> check_append_room(uint64_t base, uint64_t heap_len, uint64_t total) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t grown = heap_len > kMax - total ? kMax : heap_len + total;
  if (grown > kMaxDatLen) {
    return RedexError::payload_too_large(total, heap_len > kMaxDatLen ? 0 : kMaxDatLen - heap_len);
  }
  const uint64_t end = base > kMax - grown ? kMax : base + grown;
  if (end > 0xFFFF'FFFFull) return RedexError::segment_offset_overflow(end);
  return Unit{};
}

RedexFile::RedexFile(wire::ChannelName name, RedexFileConfig config, Clock& clock)
    : name_(std::move(name)), config_(std::move(config)), clock_(&clock), replicated_(config_.replication.has_value()) {}

std::shared_ptr<RedexFile> RedexFile::create_memory(wire::ChannelName name, RedexFileConfig config, Clock& clock) {
  const auto capacity = static_cast<std::size_t>(std::min(config.heap_capacity_hint, kMaxHeapCapacityHint));
  std::shared_ptr<RedexFile> file(new RedexFile(std::move(name), std::move(config), clock));
  wire::MutexLock lock(file->mu_);
  file->heap_ = MemorySegment(capacity, 0);
  return file;
}

std::shared_ptr<RedexFile> RedexFile::create_persistent(wire::ChannelName name, RedexFileConfig config,
                                                        PersistentState state,
                                                        std::shared_ptr<runtime::Notify> sync_shutdown, Clock& clock) {
  std::shared_ptr<RedexFile> file(new RedexFile(std::move(name), std::move(config), clock));
  wire::MutexLock lock(file->mu_);
  file->heap_ = MemorySegment::adopt(std::move(state.dat), 0);
  file->index_ = std::move(state.index);
  file->timestamps_ = std::move(state.timestamps);
  file->next_seq_.store(state.next_seq);
  file->side_files_ = std::move(state.side_files);
  // The digests are not stored: they are made again from the payloads the open has read.
  file->rebuild_digests_locked();
  file->disk_ = std::move(state.disk);
  file->sync_task_shutdown_ = std::move(sync_shutdown);
  return file;
}

RedexFile::~RedexFile() {
  if (sync_task_shutdown_) sync_task_shutdown_->notify_one();
}

uint64_t RedexFile::next_seq() const {
  // Not behind the state lock: an append holds it across its disk writes, and a replication
  // runtime reading its end each tick must not stall for them.
  return next_seq_.load();
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_persistent_batch(
    uint64_t expected_next, std::span<const wire::SharedBytes> payloads) {
  using Out = std::optional<uint64_t>;
  if (closed()) return RedexError::closed();
  if (payloads.empty()) return Out{};
  if (replicated()) {
    // No follower could take it: the leader would hold an event its group never gets past.
    for (const auto& p : payloads) {
      if (p.size() > kMaxReplicatedPayload) return RedexError::payload_too_large(p.size(), kMaxReplicatedPayload);
    }
  }

  wire::MutexLock lock(mu_);
  const uint64_t now = unix_nanos(clock_->wall());
  const uint64_t first = next_seq_.load();
  if (expected_next != first) return RedexError::seq_mismatch(expected_next, first);

  uint64_t total = 0;
  for (const auto& p : payloads) total += p.size();  // each payload is in memory: no overflow
  const uint64_t heap_len = heap_.len();
  if (auto room = check_append_room(heap_.base(), heap_len, total); !room) return room.error();
  const uint64_t count = payloads.size();
  // Sequence numbers never wrap; a batch that would pass the last one is refused, not applied.
  if (count > std::numeric_limits<uint64_t>::max() - first) {
    return RedexError::seq_out_of_range(first, first, std::numeric_limits<uint64_t>::max());
  }

  // The heap's end fits u32 after check_append_room.
  std::vector<uint64_t> terms;
  const std::vector<RedexEvent> events = batch_events(payloads, first, heap_.base() + heap_len, terms);

  if (disk_ && disk_->poisoned()) return RedexError::io(std::string(kPoisonedText));

  // The payloads go into the heap first: its new tail is the batch's "dat" bytes, so they are
  // copied once. A failed write cuts the tail off again before anyone could read it.
  heap_.reserve(static_cast<std::size_t>(total));
  for (const auto& p : payloads) heap_.append(p.span());

  if (disk_) {
    const std::span<const uint8_t> dat = heap_.bytes().subspan(static_cast<std::size_t>(heap_len));
    if (auto w = append_to_segment(*disk_, events, dat, now); !w) {
      heap_.truncate(heap_len);
      return io_error_to_redex(w.error().code);
    }
  }

  next_seq_.store(first + count);
  for (const auto& e : events) index_.push_back(e.entry());
  for (const uint64_t term : terms) digests_.push_back(running_digest_locked(digests_.size()) + term);
  timestamps_.insert(timestamps_.end(), events.size(), now);
  fan_out_locked(events);
  return Out{first};
}

void RedexFile::fan_out_locked(std::span<const RedexEvent> events) {
  using SendKind = runtime::mpsc::TrySendError<TailItem>::Kind;
  for (const auto& event : events) {
    auto keep = subscribers_.begin();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      bool stays = true;
      if (event.seq >= it->from_seq) {
        auto sent = it->tx.try_send(TailItem(event));
        if (!sent) {
          if (sent.error().kind == SendKind::Full) (void)it->tx.try_send(TailItem(RedexError::lagged()));
          stays = false;
        }
      }
      if (stays) {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    subscribers_.erase(keep, subscribers_.end());
  }
}

runtime::mpsc::Receiver<TailItem> RedexFile::subscribe(uint64_t from_seq, std::size_t capacity) {
  auto [tx, rx] = runtime::mpsc::channel<TailItem>(std::max<std::size_t>(capacity, 1));
  wire::MutexLock lock(mu_);
  subscribers_.push_back({std::move(tx), from_seq});
  return std::move(rx);
}

std::vector<IndexEntry> RedexFile::index_snapshot() const {
  wire::MutexLock lock(mu_);
  return index_;
}

std::vector<uint64_t> RedexFile::timestamps_snapshot() const {
  wire::MutexLock lock(mu_);
  return timestamps_;
}

uint64_t RedexFile::heap_base() const {
  wire::MutexLock lock(mu_);
  return heap_.base();
}

uint64_t RedexFile::heap_len() const {
  wire::MutexLock lock(mu_);
  return heap_.len();
}

std::size_t RedexFile::heap_capacity() const {
  wire::MutexLock lock(mu_);
  return heap_.capacity();
}

std::size_t RedexFile::subscriber_count() const {
  wire::MutexLock lock(mu_);
  return subscribers_.size();
}

const uint8_t* RedexFile::heap_data_for_testing() const {
  wire::MutexLock lock(mu_);
  return heap_.bytes().data();
}

void RedexFile::set_heap_base_for_testing(uint64_t base) {
  wire::MutexLock lock(mu_);
  if (heap_.len() != 0 || disk_) bug("set_heap_base_for_testing on a file that holds data or has a disk");
  heap_.set_base(base);
}

asio::awaitable<Result<std::optional<uint64_t>, RedexError>> append_async(std::shared_ptr<RedexFile> file,
                                                                         uint64_t expected_next,
                                                                         std::vector<wire::SharedBytes> payloads) {
  auto job = runtime::spawn_blocking([file = std::move(file), expected_next, payloads = std::move(payloads)] {
    return file->append_persistent_batch(expected_next, payloads);
  });
  auto joined = co_await job.join();
  if (!joined) co_return RedexError::io(fmt::format("append job ended: {}", joined.error().text()));
  co_return std::move(*joined);
}

}  // namespace qel::redex
