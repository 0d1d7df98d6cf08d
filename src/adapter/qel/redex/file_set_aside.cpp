// Moving the end of a file aside: the events a follower held that its leader's log does not
// (events its leader's group did not keep).

#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::redex {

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

std::vector<SideFile> RedexFile::side_files() const {
  wire::MutexLock lock(mu_);
  return side_files_;
}

Result<SetAside, RedexError> RedexFile::set_aside_from(uint64_t from) {
  using Out = SetAside;
  if (closed()) return RedexError::closed();
  wire::MutexLock lock(mu_);
  const uint64_t end = next_seq_.load();
  if (from >= end) return Out{};
  if (disk_ && disk_->poisoned()) return RedexError::io(std::string(kPoisonedText));

  const std::size_t cut = lower_bound_seq(index_, from);
  Out moved;
  moved.events.reserve(index_.size() - cut);
  for (std::size_t i = cut; i < index_.size(); ++i) {
    // An entry whose payload fails its checksum is set aside as nothing: it was unreadable anyway.
    if (auto event = heap_.read(index_[i])) moved.events.push_back(std::move(*event));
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
    const std::vector<uint8_t> bytes = encode_side_file(from, end, moved.events);
    auto kept = keep_side_file(disk_->env(), disk_->dir(), from, end, bytes);
    if (!kept) return RedexError::io(fmt::format("set aside [{}, {}): {}", from, end, kept.error().text()));
    moved.path = std::move(*kept);
    // Listed at once: the set is kept whether or not the cut below succeeds.
    const std::string name = moved.path.substr(moved.path.find_last_of('/') + 1);
    if (std::none_of(side_files_.begin(), side_files_.end(), [&](const SideFile& f) { return f.name == name; })) {
      side_files_.push_back({name, *parse_side_file_name(name), SideFileState::Whole, moved.events.size(), {}});
    }
    // The index first: once "idx" is cut the events are gone, whatever "ts" and "dat" still hold.
    const uint64_t dropped = index_.size() - cut;
    disk_->truncate_file(SegmentFile::Idx, disk_->len(SegmentFile::Idx) - dropped * kIndexRecordLen);
    disk_->truncate_file(SegmentFile::Ts, disk_->len(SegmentFile::Ts) - dropped * 8);
    disk_->truncate_file(SegmentFile::Dat, std::min(disk_->len(SegmentFile::Dat), heap_end));
    if (disk_->poisoned()) return RedexError::io(std::string(kPoisonedText));
  }

  index_.resize(cut);
  digests_.resize(cut);
  timestamps_.resize(std::min(timestamps_.size(), cut));
  heap_.cut_back(heap_end - heap_.base());
  next_seq_.store(from);
  // The files are cut and the set is kept: a cut that a failed sync leaves undurable can only
  // bring the events back into the log after a crash, where the next set-aside finds them kept.
  if (disk_) (void)disk_->sync_all();
  return moved;
}

}  // namespace qel::redex
