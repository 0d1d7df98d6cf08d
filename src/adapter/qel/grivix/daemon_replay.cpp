/*
 * Implements the daemon side of migration replay: a Bloom-style horizon over observed origins, a
 * hash chain over emitted payloads, a sequence-keyed event buffer, and the drain loop. The path is
 * replay_buffered_events, then replay_one (lookup, lock, recheck), then process_daemon_event,
 * which updates ReplayBookkeeping and the head link. The buffer's byte count is adjusted on every
 * insert, replacement and erase.
 */
#include "src/adapter/qel/grivix/daemon_replay.hpp"

#include "src/timestamp/timestamp.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/saturating.hpp"

#include <array>
#include <limits>
#include <utility>

namespace qel::grivix {

using lifecycle::CausalEvent;
using lifecycle::CausalLink;
using lifecycle::MigrationError;

// The origin is hashed as its 8 little-endian bytes. s is the high half of h with its low bit set,
// so s mod 64 and 2s mod 64 are nonzero. The positions h, h+s and h+2s mod 64 are therefore always
// three distinct bits, even when the sums wrap.
uint64_t origin_horizon_bits(uint64_t origin) {
  std::array<uint8_t, 8> le{};
  wire::store_le<uint64_t>(le.data(), origin);
  const uint64_t h = wire::xxh3_64(le);
  const uint64_t s = static_cast<uint32_t>((h >> 32) | 1);
  return (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((h + s) % 64)) | (uint64_t{1} << ((h + 2 * s) % 64));
}

uint64_t observed_horizon(const std::map<uint64_t, uint64_t>& observed) {
  uint64_t bits = 0;
  for (const auto& [origin, _] : observed) bits |= origin_horizon_bits(origin);
  return bits;
}

// The head's 32 stored bytes come first, then the last payload. With no previous payload, only the
// head is hashed.
uint64_t chain_parent(const CausalLink& head, std::span<const uint8_t> last_payload) {
  std::vector<uint8_t> bytes(32 + last_payload.size());
  head.store(bytes.data());
  std::copy(last_payload.begin(), last_payload.end(), bytes.begin() + 32);
  return wire::xxh3_64(bytes);
}

Status<DaemonError> process_daemon_event(DaemonHost::Fields& host, const CausalEvent& event) {
  ReplayBookkeeping& book = host.replay;
  // An unseen origin starts at 0, so its first event counts as an advance only if its sequence is
  // above 0.
  const auto [at, first] = book.observed.try_emplace(event.link.origin_hash, 0);
  if (event.link.sequence > at->second) {
    at->second = event.link.sequence;
    book.observed_advances = wire::saturating_inc(book.observed_advances);
  }
  // The fold is incremental only while the horizon covers every origin but this new one. Otherwise
  // the horizon stays stale until an emit rebuilds it.
  if (first && book.horizon_origins + 1 == book.observed.size()) {
    book.horizon |= origin_horizon_bits(event.link.origin_hash);
    book.horizon_origins = book.observed.size();
    ++book.horizon_folds;
  }
  auto outputs = host.process->process(event);
  if (!outputs) {
    book.process_failures = wire::saturating_inc(book.process_failures);
    return outputs.error();
  }
  book.events_processed = wire::saturating_inc(book.events_processed);
  if (outputs->empty()) return Unit{};
  // A rebuild counts one fold per observed origin.
  if (book.horizon_origins != book.observed.size()) {  // filled by another way than this one
    book.horizon = observed_horizon(book.observed);
    book.horizon_origins = book.observed.size();
    book.horizon_folds += book.observed.size();
  }
  const uint64_t horizon = book.horizon;
  for (wire::SharedBytes& out : *outputs) {
    // The overflow check runs per payload, so outputs already chained stay applied when a later
    // one fails.
    if (host.head_link.sequence == std::numeric_limits<uint64_t>::max()) {
      return DaemonError::process_failed("causal sequence overflow");
    }
    const uint64_t parent = chain_parent(host.head_link, book.last_payload.span());
    host.head_link = CausalLink{host.head_link.origin_hash, horizon, host.head_link.sequence + 1, parent};
    book.last_payload = std::move(out);
    book.events_emitted = wire::saturating_inc(book.events_emitted);
    // A replayed output is made and dropped: the daemon's peers saw it before it moved.
    [[maybe_unused]] const CausalEvent emitted{book.last_payload, host.head_link, cached_now_ns()};
  }
  return Unit{};
}

Status<MigrationError> buffer_incoming_events(IncomingMigration& entry, std::vector<CausalEvent> events) {
  entry.phase = lifecycle::MigrationPhase::Replay;
  for (CausalEvent& e : events) {
    const uint64_t len = e.payload.size();
    // The caps are checked before a replaced event's bytes are subtracted, so even a same-sequence
    // replacement is refused once the buffer is full.
    if (entry.buffer.size() >= lifecycle::kMaxBufferedEvents ||
        wire::saturating_add(entry.buffered_bytes, len) > kMaxBufferedEventBytes) {
      return MigrationError::buffer_full(entry.buffer.size(), entry.buffered_bytes);
    }
    const uint64_t seq = e.link.sequence;
    if (const auto held = entry.buffer.find(seq); held != entry.buffer.end()) {
      entry.buffered_bytes = wire::saturating_sub(entry.buffered_bytes, held->second.payload.size());
    }
    entry.buffer.insert_or_assign(seq, std::move(e));
    entry.buffered_bytes = wire::saturating_add(entry.buffered_bytes, len);
  }
  return Unit{};
}

namespace {

// NotFound if the origin was unregistered while waiting for the host's lock, Stale if another host
// took it.
Status<DaemonError> replay_one(DaemonRegistry& registry, uint64_t origin, const CausalEvent& event) {
  const std::shared_ptr<DaemonHost> host = registry.get(origin);
  if (!host) return DaemonError::not_found(origin);
  DaemonHost::Guard fields = host->lock();
  const std::shared_ptr<DaemonHost> again = registry.get(origin);
  if (!again) return DaemonError::not_found(origin);
  if (again != host) return DaemonError::stale(origin);
  return process_daemon_event(*fields, event);
}

}  // namespace

Status<MigrationError> replay_buffered_events(DaemonRegistry& registry, IncomingMigration& entry) {
  // What is at or below the point was replayed before (or came again): it goes.
  for (auto it = entry.buffer.begin(); it != entry.buffer.end() && it->first <= entry.replayed_through;) {
    entry.buffered_bytes = wire::saturating_sub(entry.buffered_bytes, it->second.payload.size());
    it = entry.buffer.erase(it);
  }
  // The contiguous run after the point, one event at a time: one the daemon fails on stays, and
  // so does everything after it.
  while (entry.replayed_through != std::numeric_limits<uint64_t>::max()) {
    const auto it = entry.buffer.find(entry.replayed_through + 1);
    if (it == entry.buffer.end()) break;
    auto done = replay_one(registry, entry.daemon_origin, it->second);
    // On failure the event stays buffered and replayed_through is unchanged.
    if (!done) return MigrationError::state_failed(done.error().text());
    entry.buffered_bytes = wire::saturating_sub(entry.buffered_bytes, it->second.payload.size());
    // With replayed_through 4 and events 5, 6 and 8 buffered, events 5 and 6 replay and 8 waits
    // for 7.
    entry.replayed_through = it->first;
    entry.buffer.erase(it);
  }
  return Unit{};
}

}  // namespace qel::grivix
