// Applying a leader's batch to a follower's file.

#include "src/adapter/qel/redex/redex_file.hpp"

#include <limits>

namespace qel::redex {

// The checks run from cheapest to dearest: channel, then an empty batch, then that the entries
// form one run from start_seq, and only then a comparison with the local next sequence. Only a
// batch that starts exactly at that next sequence is appended.
ApplyOutcome RedexFile::apply_sync_response(const wire::ChannelId& channel, const SyncResponse& response) {
  if (response.channel != channel) return ApplyOutcome::channel_mismatch(response.channel, channel);
  if (response.entries.empty()) {
    const uint64_t next = next_seq();
    // An empty batch writes nothing: a start below the local next sequence is stale, and any other
    // start reports the current next sequence.
    if (response.start_seq < next) return ApplyOutcome::stale(response.start_seq, next);
    return ApplyOutcome::applied(next);
  }
  const uint64_t first = response.entries.front().seq;
  if (response.start_seq != first) return ApplyOutcome::start_mismatch(response.start_seq, first);
  for (std::size_t i = 1; i < response.entries.size(); ++i) {
    // This keeps first + i from wrapping: with first at 2^64-1 and a second entry, fits is false
    // at i=1, so the result is not_contiguous(1).
    const bool fits = i <= std::numeric_limits<uint64_t>::max() - first;
    if (!fits || response.entries[i].seq != first + i) return ApplyOutcome::not_contiguous(i);
  }
  const uint64_t n = next_seq();
  if (first < n) return ApplyOutcome::stale(first, n);
  // The flag records whether the leader's first retained sequence lies below the local next one.
  if (first > n) return ApplyOutcome::gap(response.first_retained < n, first, n);

  std::vector<wire::SharedBytes> payloads;
  payloads.reserve(response.entries.size());
  for (const auto& e : response.entries) payloads.push_back(e.payload);
  auto appended = append_persistent_batch(first, payloads);
  if (!appended) {
    const RedexError& err = appended.error();
    // A sequence mismatch from the append is reported as a gap, with the flag set and err.b as the
    // local position.
    if (err.kind == RedexError::Kind::SeqMismatch) return ApplyOutcome::gap(true, first, err.b);
    return ApplyOutcome::failed(err.debug());
  }
  // A persistent file syncs before answering. A failed sync reports failure even though the events
  // are already appended.
  if (disk_) {
    if (auto synced = disk_->sync_all(); !synced) return ApplyOutcome::failed("durable-sync: " + synced.error().debug());
  }
  const uint64_t count = response.entries.size();
  // If n + count would overflow, the next sequence is read back rather than computed.
  if (n > std::numeric_limits<uint64_t>::max() - count) return ApplyOutcome::applied(next_seq());
  return ApplyOutcome::applied(n + count);
}

}  // namespace qel::redex
