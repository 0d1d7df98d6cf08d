// The running digest a file keeps per event, and what replication reads of it.

#include "src/adapter/qel/redex/prefix_digest.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"

#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"

namespace qel::redex {

void RedexFile::rebuild_digests_locked() {
  digests_.clear();
  digests_.reserve(index_.size());
  uint64_t running = digest_base_;
  const std::span<const uint8_t> heap = heap_.bytes();
  for (const IndexEntry& e : index_) {
    uint64_t hash = 0;  // a payload outside the heap (recovery keeps none) counts as hash 0
    if (e.is_inline()) {
      const auto bytes = e.inline_payload();
      hash = wire::xxh3_64(bytes);
    } else if (e.offset >= heap_.base() && e.end() - heap_.base() <= heap.size()) {
      hash = wire::xxh3_64(heap.subspan(static_cast<std::size_t>(e.offset - heap_.base()), e.len));
    }
    running += digest_term(e.seq, hash);
    digests_.push_back(running);
  }
}

uint64_t RedexFile::running_digest_locked(std::size_t count) const {
  return count == 0 ? digest_base_ : digests_[count - 1];
}

uint64_t RedexFile::range_digest(uint64_t from, uint64_t to) const {
  if (from >= to) return 0;
  wire::MutexLock lock(mu_);
  const std::size_t lo = lower_bound_seq(index_, from);
  const std::size_t hi = lower_bound_seq(index_, to);
  return running_digest_locked(hi) - running_digest_locked(lo);
}

uint64_t RedexFile::held_run_start(uint64_t end) const {
  if (end == 0) return 0;
  wire::MutexLock lock(mu_);
  const std::size_t at = lower_bound_seq(index_, end);
  if (at == 0 || index_[at - 1].seq != end - 1) return end;
  // Index positions [j, at) hold an unbroken run exactly when their sequences are as far apart
  // as their positions; that holds for every j from the run's start on, so search for the first.
  std::size_t lo = 0;
  std::size_t hi = at - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (end - index_[mid].seq == at - mid) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return index_[lo].seq;
}

}  // namespace qel::redex
