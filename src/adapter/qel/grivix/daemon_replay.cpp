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

uint64_t observed_horizon(const std::map<uint64_t, uint64_t>& observed) {
  uint64_t bits = 0;
  for (const auto& [origin, _] : observed) {
    std::array<uint8_t, 8> le{};
    wire::store_le<uint64_t>(le.data(), origin);
    const uint64_t h = wire::xxh3_64(le);
    const uint64_t s = static_cast<uint32_t>((h >> 32) | 1);
    bits |= uint64_t{1} << (h % 64);
    bits |= uint64_t{1} << ((h + s) % 64);
    bits |= uint64_t{1} << ((h + 2 * s) % 64);
  }
  return bits;
}

uint64_t chain_parent(const CausalLink& head, std::span<const uint8_t> last_payload) {
  std::vector<uint8_t> bytes(32 + last_payload.size());
  head.store(bytes.data());
  std::copy(last_payload.begin(), last_payload.end(), bytes.begin() + 32);
  return wire::xxh3_64(bytes);
}

Status<DaemonError> process_daemon_event(DaemonHost::Fields& host, const CausalEvent& event) {
  ReplayBookkeeping& book = host.replay;
  uint64_t& seen = book.observed[event.link.origin_hash];
  if (event.link.sequence > seen) {
    seen = event.link.sequence;
    book.observed_advances = wire::saturating_inc(book.observed_advances);
  }
  auto outputs = host.process->process(event);
  if (!outputs) {
    book.process_failures = wire::saturating_inc(book.process_failures);
    return outputs.error();
  }
  book.events_processed = wire::saturating_inc(book.events_processed);
  if (outputs->empty()) return Unit{};
  const uint64_t horizon = observed_horizon(book.observed);
  for (wire::SharedBytes& out : *outputs) {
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
  const uint64_t r = entry.replayed_through;
  std::vector<CausalEvent> taken;
  for (uint64_t next = r; next != std::numeric_limits<uint64_t>::max();) {
    ++next;
    const auto it = entry.buffer.find(next);
    if (it == entry.buffer.end()) break;
    entry.buffered_bytes = wire::saturating_sub(entry.buffered_bytes, it->second.payload.size());
    taken.push_back(std::move(it->second));
    entry.buffer.erase(it);
  }
  for (auto it = entry.buffer.begin(); it != entry.buffer.end() && it->first <= r;) {
    entry.buffered_bytes = wire::saturating_sub(entry.buffered_bytes, it->second.payload.size());
    it = entry.buffer.erase(it);
  }
  for (std::size_t k = 0; k < taken.size(); ++k) {
    auto done = replay_one(registry, entry.daemon_origin, taken[k]);
    if (done) continue;
    if (k > 0) entry.replayed_through = taken[k - 1].link.sequence;
    for (std::size_t i = k; i < taken.size(); ++i) {
      entry.buffered_bytes = wire::saturating_add(entry.buffered_bytes, taken[i].payload.size());
      const uint64_t seq = taken[i].link.sequence;
      entry.buffer.insert_or_assign(seq, std::move(taken[i]));
    }
    return MigrationError::state_failed(done.error().text());
  }
  if (!taken.empty()) entry.replayed_through = taken.back().link.sequence;
  return Unit{};
}

}  // namespace qel::grivix
