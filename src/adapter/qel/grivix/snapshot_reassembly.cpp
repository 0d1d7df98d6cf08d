/*
 * Keeps, for each daemon origin, a map of in-flight transfers keyed by seq_through; each transfer
 * is a map of chunk buffers keyed by chunk index, and one byte total covers the whole table.
 * `accept` checks the chunk header before locking, then finds or creates the daemon's reassembly
 * and resets it if the owner changed. It then drops idle and superseded transfers, and either
 * stores the chunk or returns the joined snapshot. Every path that removes a transfer either goes
 * through drop_transfer or drop_all or subtracts the bytes itself, so held_bytes_ stays equal to
 * the sum of every transfer's pending_bytes.
 */
#include "src/adapter/qel/grivix/snapshot_reassembly.hpp"

#include "wire/src/mutex.hpp"
#include "wire/src/saturating.hpp"

#include <utility>

namespace qel::grivix {

using lifecycle::SnapshotReassemblyError;

// Only the byte total is adjusted here; the caller must hold mu_ and must not use `it` afterwards.
void SnapshotReassemblyTable::drop_transfer(Reassembly& r, std::map<uint64_t, Transfer>::iterator it) {
  held_bytes_ -= it->second.pending_bytes;
  r.pending.erase(it);
}

void SnapshotReassemblyTable::drop_all(Reassembly& r) {
  for (const auto& [_, t] : r.pending) held_bytes_ -= t.pending_bytes;
  r.pending.clear();
}

std::size_t SnapshotReassemblyTable::drop_idle(Reassembly& r, MonoTime now, Nanos idle) {
  std::size_t dropped = 0;
  for (auto it = r.pending.begin(); it != r.pending.end();) {
    // The successor is taken before drop_transfer erases `it`, which would invalidate it.
    const auto next = std::next(it);
    // An age equal to `idle` already counts as idle.
    if (now - it->second.last_chunk_at >= idle) {
      drop_transfer(r, it);
      ++dropped;
    }
    it = next;
  }
  return dropped;
}

Result<std::optional<std::vector<uint8_t>>, SnapshotReassemblyError> SnapshotReassemblyTable::accept(
    uint64_t origin, uint64_t seq_through, uint32_t chunk_index, uint32_t total_chunks,
    std::span<const uint8_t> chunk, std::optional<uint64_t> from) {
  // Header checks come before the lock, so a malformed chunk never creates or touches a
  // reassembly.
  if (total_chunks == 0) return SnapshotReassemblyError::zero_total_chunks();
  if (total_chunks > lifecycle::kMaxTotalChunks) return SnapshotReassemblyError::total_chunks_too_large(total_chunks);
  if (chunk_index >= total_chunks) return SnapshotReassemblyError::chunk_index_out_of_range(chunk_index, total_chunks);

  const MonoTime now = clock_.now();
  wire::MutexLock lock(mu_);
  auto found = daemons_.find(origin);
  if (found == daemons_.end()) {
    // Only a new origin is refused when the table is full; origins already present keep being
    // served.
    if (daemons_.size() >= limits_.max_daemons) {
      return SnapshotReassemblyError::too_many_transfers(daemons_.size(), limits_.max_daemons);
    }
    found = daemons_.emplace(origin, Reassembly{}).first;
    found->second.last_seen = now;
    found->second.owner = from;
  }
  Reassembly& r = found->second;
  // Chunks of another node are another migration's: what the old one held goes.
  if (from && r.owner && *r.owner != *from) {
    drop_all(r);
    r.latest_seq_through.reset();
  }
  if (from) r.owner = from;
  // A reassembly that never got past its checks is not kept.
  struct ForgetIfEmpty {
    std::unordered_map<uint64_t, Reassembly>& daemons;
    std::unordered_map<uint64_t, Reassembly>::iterator it;
    bool keep = false;
    ~ForgetIfEmpty() {
      if (!keep && it->second.pending.empty() && !it->second.latest_seq_through) daemons.erase(it);
    }
  } forget{daemons_, found};

  // Idle transfers go before the chunk is judged, so they are dropped even when this chunk is
  // refused.
  drop_idle(r, now, limits_.idle_limit);
  if (chunk.empty() || chunk.size() > lifecycle::kMaxSnapshotChunkSize) return SnapshotReassemblyError::chunk_too_large(chunk.size());
  // For example, with latest 5, seq 4 is refused; seq 5 continues; seq 7 drops the transfer for 5
  // and makes 7 the latest.
  if (r.latest_seq_through && seq_through < *r.latest_seq_through) {
    return SnapshotReassemblyError::stale_seq_through(seq_through, *r.latest_seq_through);
  }
  if (!r.latest_seq_through || seq_through > *r.latest_seq_through) {
    for (auto it = r.pending.begin(); it != r.pending.end();) {
      const auto next = std::next(it);
      if (it->first != seq_through) drop_transfer(r, it);
      it = next;
    }
    r.latest_seq_through = seq_through;
  }
  r.last_seen = now;

  auto transfer = r.pending.find(seq_through);
  if (total_chunks == 1) {
    if (transfer != r.pending.end()) {
      if (transfer->second.total_chunks != 1) {
        return SnapshotReassemblyError::total_chunks_mismatch(1, transfer->second.total_chunks);
      }
      drop_transfer(r, transfer);
    }
    std::vector<uint8_t> whole(chunk.begin(), chunk.end());
    // keep is set before erasing `found`, so the guard's destructor never reads an erased
    // iterator.
    forget.keep = true;
    // Erasing the daemon destroys its transfers without drop_all, so their bytes are subtracted
    // here.
    for (const auto& [_, other] : r.pending) held_bytes_ -= other.pending_bytes;
    daemons_.erase(found);
    return std::optional<std::vector<uint8_t>>(std::move(whole));
  }

  if (transfer == r.pending.end()) transfer = r.pending.emplace(seq_through, Transfer{total_chunks, {}, 0, now}).first;
  Transfer& t = transfer->second;
  if (t.total_chunks != total_chunks) return SnapshotReassemblyError::total_chunks_mismatch(total_chunks, t.total_chunks);
  const auto held = t.chunks.find(chunk_index);
  // A resent index replaces its old bytes. For example, with pending 100 and index 3 holding 30, a
  // 40-byte resend gives grown = 100 - 30 + 40 = 110.
  const uint64_t old = held == t.chunks.end() ? 0 : held->second.size();
  const uint64_t grown = wire::saturating_add(wire::saturating_sub(t.pending_bytes, old), chunk.size());
  if (grown > kMaxPendingSnapshotBytes) {
    const uint64_t buffered = t.pending_bytes;
    // An empty transfer was created by this call, so removing it leaves no trace of the refused
    // chunk.
    if (t.chunks.empty()) r.pending.erase(transfer);
    return SnapshotReassemblyError::too_many_pending_bytes(buffered, chunk.size(), kMaxPendingSnapshotBytes);
  }
  // Swaps this transfer's old share of the table-wide total for its new size.
  const uint64_t total_after = held_bytes_ - t.pending_bytes + grown;
  if (total_after > limits_.max_total_bytes) {
    const uint64_t before = held_bytes_;
    if (t.chunks.empty()) r.pending.erase(transfer);
    return SnapshotReassemblyError::too_many_pending_bytes(before, chunk.size(), limits_.max_total_bytes);
  }
  t.chunks.insert_or_assign(chunk_index, std::vector<uint8_t>(chunk.begin(), chunk.end()));
  held_bytes_ = total_after;
  t.pending_bytes = grown;
  t.last_chunk_at = now;
  // Indices are below total_chunks and unique as map keys, so equal counts mean every index is
  // present.
  if (t.chunks.size() < t.total_chunks) return std::optional<std::vector<uint8_t>>{};

  std::vector<uint8_t> whole;
  whole.reserve(t.pending_bytes);
  // std::map iterates by chunk index, so the chunks are joined in order.
  for (const auto& [_, bytes] : t.chunks) whole.insert(whole.end(), bytes.begin(), bytes.end());
  forget.keep = true;
  drop_all(r);
  daemons_.erase(found);
  return std::optional<std::vector<uint8_t>>(std::move(whole));
}

void SnapshotReassemblyTable::remove(uint64_t origin) {
  wire::MutexLock lock(mu_);
  const auto it = daemons_.find(origin);
  if (it == daemons_.end()) return;
  drop_all(it->second);
  daemons_.erase(it);
}

std::size_t SnapshotReassemblyTable::sweep(Nanos idle) {
  const MonoTime now = clock_.now();
  wire::MutexLock lock(mu_);
  std::size_t dropped = 0;
  for (auto it = daemons_.begin(); it != daemons_.end();) {
    dropped += drop_idle(it->second, now, idle);
    // A daemon stays while it has a pending transfer or was seen within `idle`; the returned count
    // is of transfers only, not daemons.
    if (it->second.pending.empty() && now - it->second.last_seen >= idle) {
      it = daemons_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t SnapshotReassemblyTable::daemons() const {
  wire::MutexLock lock(mu_);
  return daemons_.size();
}

uint64_t SnapshotReassemblyTable::held_bytes() const {
  wire::MutexLock lock(mu_);
  return held_bytes_;
}

std::optional<uint64_t> SnapshotReassemblyTable::pending_bytes(uint64_t origin, uint64_t seq_through) const {
  wire::MutexLock lock(mu_);
  const auto it = daemons_.find(origin);
  if (it == daemons_.end()) return std::nullopt;
  const auto t = it->second.pending.find(seq_through);
  if (t == it->second.pending.end()) return std::nullopt;
  return t->second.pending_bytes;
}

std::optional<uint64_t> SnapshotReassemblyTable::latest_seq_through(uint64_t origin) const {
  wire::MutexLock lock(mu_);
  const auto it = daemons_.find(origin);
  if (it == daemons_.end()) return std::nullopt;
  return it->second.latest_seq_through;
}

}  // namespace qel::grivix
