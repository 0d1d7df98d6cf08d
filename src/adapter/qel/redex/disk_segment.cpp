/*
 * Holds the three open files of a channel's live generation. Appends write through per-file
 * mutexes and grow atomic lengths, and syncs use duplicated descriptors under their own mutexes. A
 * switch takes all six locks to swap in a new generation. Callers report appended counts through
 * note_appended, which notifies sync_wanted_ once an event or byte threshold is reached. sync_all
 * then syncs dat, idx and ts and records how much of ts is durable; a failed truncate sets
 * poisoned_.
 */
#include "src/adapter/qel/redex/disk_segment.hpp"

#include "src/adapter/qel/redex/disk.hpp"
#include "wire/src/mutex.hpp"

#include <fcntl.h>

namespace qel::redex {

std::string_view segment_file_name(SegmentFile file) {
  switch (file) {
    case SegmentFile::Dat: return kDatName;
    case SegmentFile::Idx: return kIdxName;
    case SegmentFile::Ts: return kTsName;
  }
  // Not reached for the enum's listed values; it keeps every path returning.
  return kDatName;
}

Result<SegmentFiles, OsError> open_segment_files(StorageEnv& env, const std::string& gen_dir) {
  SegmentFiles files;
  for (const SegmentFile f : {SegmentFile::Idx, SegmentFile::Dat, SegmentFile::Ts}) {
    const auto i = static_cast<std::size_t>(f);
    // O_APPEND puts each write at the file's end, and O_CREAT opens a missing file as empty.
    auto fd = open_file(env, join_path(gen_dir, std::string(segment_file_name(f))), O_RDWR | O_APPEND | O_CREAT);
    if (!fd) return Err{fd.error()};
    // The duplicate gives syncs their own descriptor of the same open file, so a sync locks only
    // sync_[i] and does not hold up appends.
    const int dup = env.duplicate(fd->get());
    if (dup < 0) return Err{OsError{-dup}};
    files.sync[i] = EnvFd(env, dup);
    // The starting length is the file's current size, and later appends add to it.
    const long long size = env.size_of(fd->get());
    if (size < 0) return Err{OsError{static_cast<int>(-size)}};
    files.len[i] = static_cast<uint64_t>(size);
    files.append[i] = std::move(*fd);
  }
  return files;
}

Result<std::shared_ptr<DiskSegment>, RedexError> DiskSegment::open(StorageEnv& env, std::string channel_dir,
                                                                   uint32_t generation, const SyncPlan& plan) {
  auto files = open_segment_files(env, generation_dir(channel_dir, generation));
  if (!files) return io_error_to_redex(files.error().code);
  return std::make_shared<DiskSegment>(env, std::move(channel_dir), generation, std::move(*files), plan);
}

DiskSegment::DiskSegment(StorageEnv& env, std::string channel_dir, uint32_t generation, SegmentFiles files,
                         const SyncPlan& plan)
    : env_(&env),
      dir_(std::move(channel_dir)),
      sync_every_events_(plan.every_events),
      sync_every_bytes_(plan.every_bytes),
      generation_(generation) {
  // Slot i holds the file whose SegmentFile value is i, as open_segment_files filled them.
  for (std::size_t i = 0; i < 3; ++i) {
    append_[i].fd = std::move(files.append[i]);
    sync_[i].fd = std::move(files.sync[i]);
    lens_[i].store(files.len[i]);
  }
}

Status<OsError> DiskSegment::append(SegmentFile file, std::span<const uint8_t> bytes) {
  auto& slot = append_[index(file)];
  wire::MutexLock lock(slot.mu);
  auto written = write_all(*env_, slot.fd.get(), bytes);
  // The length grows only when write_all succeeds; a failed write leaves the count unchanged.
  if (written) lens_[index(file)].fetch_add(bytes.size());
  return written;
}

void DiskSegment::truncate_file(SegmentFile file, uint64_t length) {
  const std::string path =
      join_path(generation_dir(dir_, generation()), std::string(segment_file_name(file)));
  // The file is reopened by path rather than through the held descriptors.
  auto fd = open_file(*env_, path, O_WRONLY);
  // On failure the segment is poisoned and the recorded length is left as it was.
  if (!fd || !truncate_fd(*env_, fd->get(), length)) {
    poisoned_.store(true);
    return;
  }
  lens_[index(file)].store(length);
}

void DiskSegment::note_appended(uint64_t events, uint64_t bytes_written) {
  const auto add_bytes = [&] {
    // A zero threshold turns that trigger off. fetch_add returns the old total: with threshold
    // 4096, 4000 pending and 200 written, 4200 ≥ 4096, so the counter resets and a notify follows.
    if (sync_every_bytes_ == 0 || bytes_written == 0) return false;
    if (bytes_since_sync_.fetch_add(bytes_written) + bytes_written < sync_every_bytes_) return false;
    bytes_since_sync_.store(0);
    return true;
  };
  // When the event threshold fires, the byte counter is still advanced, and reset if it also
  // reaches its threshold, but only one notify is sent.
  if (sync_every_events_ != 0 && events_since_sync_.fetch_add(events) + events >= sync_every_events_) {
    events_since_sync_.store(0);
    (void)add_bytes();
    sync_wanted_->notify_one();
    return;
  }
  if (add_bytes()) sync_wanted_->notify_one();
}

Status<RedexError> DiskSegment::sync_all() {
  const uint32_t gen = generation();
  // The ts length is read before the syncs, so durable_ts_len_ never claims bytes appended after
  // this point.
  const uint64_t ts_covered = len(SegmentFile::Ts);
  for (const SegmentFile f : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
    auto& slot = sync_[index(f)];
    wire::MutexLock lock(slot.mu);
    if (auto synced = sync_fd(*env_, slot.fd.get()); !synced) return io_error_to_redex(synced.error().code);
  }
  // Only the byte counter is reset here; events_since_sync_ resets only when its own threshold
  // fires.
  bytes_since_sync_.store(0);
  // A generation switch in the meantime has its own (synced) files: the figure is stale then.
  if (generation() == gen) durable_ts_len_.store(ts_covered);
  return Unit{};
}

Status<OsError> DiskSegment::switch_generation(uint32_t generation, SegmentFiles files,
                                               const std::function<Status<OsError>()>& publish) {
  // scoped_lock takes all six mutexes without deadlock, so no append or sync runs on the old
  // descriptors during the swap.
  std::scoped_lock lock(append_[0].mu, append_[1].mu, append_[2].mu, sync_[0].mu, sync_[1].mu, sync_[2].mu);
  // When publish fails, nothing is swapped and the old generation stays in use.
  if (auto published = publish(); !published) return published;
  for (std::size_t i = 0; i < 3; ++i) {
    append_[i].fd = std::move(files.append[i]);
    sync_[i].fd = std::move(files.sync[i]);
    lens_[i].store(files.len[i]);
  }
  // The new generation's files were written synced, so their whole ts length counts as durable.
  durable_ts_len_.store(files.len[index(SegmentFile::Ts)]);
  generation_.store(generation);
  return Unit{};
}

}  // namespace qel::redex
