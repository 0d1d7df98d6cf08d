/*
 * Handles received route records in two layers. apply_route_record checks the seen table and the
 * route limit, updates the route entry and the link table, and builds the re-flood bytes.
 * receive_route_record wraps it: it feeds the address book, sends the re-flood to session peers
 * and signals completion. All origins share one seen table, and origins without a route entry may
 * fill only three quarters of it, which leaves the last quarter for known ones.
 */
#include "src/adapter/qel/mesh/routing/route_flood.hpp"

#include "src/adapter/qel/mesh/core/peer_list.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace qel::mesh {

namespace {

constexpr Nanos kOwnLinkRefresh = std::chrono::seconds(1);

// Example: capacity 100 gives 75 for an unknown origin, and capacity 1 gives 1 rather than 0, so
// even a one-slot table admits a pair.
uint64_t seen_limit(uint64_t capacity, bool known_origin) noexcept {
  if (known_origin) return capacity;
  const uint64_t reserved = capacity - capacity / 4;
  return reserved == 0 ? 1 : reserved;
}

}  // namespace

RouteApply apply_route_record(RouteState& state, std::span<const uint8_t, RouteRecord::kLen> bytes,
                              const NodeKey& sender, const wire::PeerAddr& source) {
  RouteCounters& counters = state.counters();
  counters.received.fetch_add(1, std::memory_order_relaxed);
  RouteApply out;
  out.record = RouteRecord::decode(bytes);
  const RouteRecord& r = out.record;
  if (r.origin == state.own_key()) return out;

  SeenTable& seen = state.seen();
  const SeenTable::Key pair = SeenTable::key_of(r.origin, r.sequence);
  if (seen.contains(pair)) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  // The empty callback only probes whether an entry exists. The update below handles both cases on
  // its own, so an answer outdated by a concurrent receive affects only the limits.
  const bool known = state.routes().with_read(r.origin, [](const RouteEntry&) {});
  if (seen.count() >= seen_limit(seen.capacity(), known)) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    out.kind = RouteApply::Kind::Dropped;
    return out;
  }
  const Clock& clock = state.clock();
  // The pair is recorded before the route-limit check, so a record dropped there still counts as
  // seen when it arrives again.
  seen.record(pair, clock.now());

  if (!known && state.routes().size() >= state.config().route_limit) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    out.kind = RouteApply::Kind::Dropped;
    return out;
  }
  state.routes().update(r.origin, [&](RouteEntry* entry, std::optional<RouteEntry>& insert) {
    if (entry) {
      entry->apply_record(r, source, clock);
    } else {
      counters.entries_created.fetch_add(1, std::memory_order_relaxed);
      insert = RouteEntry::from_record(r, source, clock);
    }
    return 0;
  });

  LinkTable& links = state.links();
  const auto own_link = links.get(state.own_key(), sender);
  // Refreshing own -> sender at most once a second saves a link-table write on most records from
  // the same sender.
  if (!own_link || clock.now() - own_link->updated >= kOwnLinkRefresh) links.upsert(state.own_key(), sender, 0);
  if (!(sender == r.origin)) links.upsert(sender, r.origin, record_age_us(clock, r.timestamp_us));

  if (r.ttl == 0) {
    out.kind = RouteApply::Kind::Stored;
    return out;
  }
  counters.reflooded.fetch_add(1, std::memory_order_relaxed);
  out.kind = RouteApply::Kind::Reflood;
  // TTL is non-zero here, so the decrement inside `reflooded` stays in range.
  out.reflood = reflooded(bytes);
  return out;
}

namespace {

RouteApply::Kind receive_whole(const RouteFloodRefs& refs, std::span<const uint8_t, RouteRecord::kLen> bytes,
                               uint64_t sender, const wire::PeerAddr& source) {
  const RouteApply applied = apply_route_record(refs.routes, bytes, NodeKey::from_node_id(sender), source);
  if (applied.kind != RouteApply::Kind::Stored && applied.kind != RouteApply::Kind::Reflood) return applied.kind;

  const uint64_t origin = applied.record.origin_node_id();
  // Example: a record with hop count 3 offers `source` at rank 5.
  refs.book.offer_ranked_addr(origin, source, static_cast<uint16_t>(static_cast<uint8_t>(applied.record.hop_count + 2)));
  if (applied.kind != RouteApply::Kind::Reflood) return applied.kind;

  // This is looked up after the offer above, so it may already be `source` itself.
  const std::optional<wire::PeerAddr> best = refs.book.best_addr(origin);
  thread_local std::vector<PeerListEntry> peers;
  collect_peer_list(refs.sessions, std::nullopt, peers);
  for (const PeerListEntry& p : peers) {
    if (p.addr == source || (best && p.addr == *best) || refs.blocked.contains(p.addr)) continue;
    (void)refs.sink.send_now(applied.reflood, p.addr);
  }
  peers.clear();  // the sessions are not kept alive by the scratch list
  return applied.kind;
}

}  // namespace

RouteApply::Kind receive_route_record(const RouteFloodRefs& refs, std::span<const uint8_t, RouteRecord::kLen> bytes,
                                      uint64_t sender, const wire::PeerAddr& source) {
  const RouteApply::Kind kind = receive_whole(refs, bytes, sender, source);
  if (refs.completions && refs.completions->armed()) {
    const bool applied = kind == RouteApply::Kind::Stored || kind == RouteApply::Kind::Reflood;
    // The origin is decoded again because `receive_whole` returns only the kind. Every outcome is
    // signalled, including Ignored and Dropped, and `applied` is false for those.
    refs.completions->route_record_done(RouteRecord::decode(bytes).origin_node_id(), applied);
  }
  return kind;
}

}  // namespace qel::mesh
