// Moving the end of a file aside: the events a follower held that its leader's log does not.

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace qel::redex {
namespace {

std::vector<uint8_t> encode_set_aside(std::span<const RedexEvent> events) {
  std::size_t len = 0;
  for (const RedexEvent& e : events) len += kSyncEntryOverhead + e.payload.size();
  std::vector<uint8_t> out(len);
  std::size_t at = 0;
  for (const RedexEvent& e : events) {
    wire::store_le<uint64_t>(out.data() + at, e.seq);
    wire::store_le<uint32_t>(out.data() + at + 8, static_cast<uint32_t>(e.payload.size()));
    at += kSyncEntryOverhead;
    if (!e.payload.empty()) std::memcpy(out.data() + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  return out;
}

Status<OsError> write_side_file(StorageEnv& env, const std::string& dir, const std::string& path,
                                std::span<const uint8_t> bytes) {
  auto fd = open_file(env, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (!fd) return fd.error();
  if (auto w = write_all(env, fd->get(), bytes); !w) return w.error();
  if (auto s = sync_fd(env, fd->get()); !s) return s.error();
  return fsync_path(env, dir);
}

}  // namespace

uint64_t RedexFile::first_seq() const {
  wire::MutexLock lock(mu_);
  return index_.empty() ? next_seq_.load() : index_.front().seq;
}

std::optional<uint64_t> RedexFile::event_hash(uint64_t seq) const {
  wire::MutexLock lock(mu_);
  const std::size_t at = lower_bound_seq(index_, seq);
  if (at == index_.size() || index_[at].seq != seq) return std::nullopt;
  const auto event = heap_.read(index_[at]);
  if (!event) return std::nullopt;
  return wire::xxh3_64(event->payload.span());
}

std::string RedexFile::set_aside_path(uint64_t from, uint64_t end) const {
  if (!disk_) return {};
  return join_path(disk_->dir(), fmt::format("diverged-{}-{}", from, end));
}

Result<std::vector<RedexEvent>, RedexError> RedexFile::set_aside_from(uint64_t from) {
  using Out = std::vector<RedexEvent>;
  if (closed()) return RedexError::closed();
  wire::MutexLock lock(mu_);
  const uint64_t end = next_seq_.load();
  if (from >= end) return Out{};
  if (disk_ && disk_->poisoned()) return RedexError::io(std::string(kPoisonedText));

  const std::size_t cut = lower_bound_seq(index_, from);
  Out moved;
  moved.reserve(index_.size() - cut);
  for (std::size_t i = cut; i < index_.size(); ++i) {
    // An entry whose payload fails its checksum is set aside as nothing: it was unreadable anyway.
    if (auto event = heap_.read(index_[i])) moved.push_back(std::move(*event));
  }
  // Where the heap (and "dat") ends once the cut entries are gone: at the first cut heap entry.
  uint64_t heap_end = heap_.end();
  for (std::size_t i = cut; i < index_.size(); ++i) {
    if (!index_[i].is_inline()) {
      heap_end = index_[i].offset;
      break;
    }
  }

  if (disk_) {
    const std::vector<uint8_t> bytes = encode_set_aside(moved);
    if (auto w = write_side_file(disk_->env(), disk_->dir(), set_aside_path(from, end), bytes); !w) {
      return RedexError::io(fmt::format("set aside [{}, {}): {}", from, end, w.error().text()));
    }
    // The index first: once "idx" is cut the events are gone, whatever "ts" and "dat" still hold.
    const uint64_t dropped = index_.size() - cut;
    disk_->truncate_file(SegmentFile::Idx, disk_->len(SegmentFile::Idx) - dropped * kIndexRecordLen);
    disk_->truncate_file(SegmentFile::Ts, disk_->len(SegmentFile::Ts) - dropped * 8);
    disk_->truncate_file(SegmentFile::Dat, std::min(disk_->len(SegmentFile::Dat), heap_end));
    if (disk_->poisoned()) return RedexError::io(std::string(kPoisonedText));
    if (auto synced = disk_->sync_all(); !synced) return synced.error();
  }

  index_.resize(cut);
  digests_.resize(cut);
  timestamps_.resize(std::min(timestamps_.size(), cut));
  heap_.cut_back(heap_end - heap_.base());
  next_seq_.store(from);
  return moved;
}

std::optional<std::vector<SyncEntry>> decode_set_aside(std::span<const uint8_t> bytes) {
  std::vector<SyncEntry> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kSyncEntryOverhead) return std::nullopt;
    const uint64_t seq = wire::load_le<uint64_t>(bytes.data() + at);
    const uint32_t len = wire::load_le<uint32_t>(bytes.data() + at + 8);
    at += kSyncEntryOverhead;
    if (len > bytes.size() - at) return std::nullopt;
    out.push_back({seq, wire::SharedBytes::copy_of(bytes.subspan(at, len))});
    at += len;
  }
  return out;
}

}  // namespace qel::redex
