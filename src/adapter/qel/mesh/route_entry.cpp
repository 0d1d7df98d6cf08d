/*
 * Builds and updates the per-origin route entry from a decoded route record. `from_record` fills a
 * new entry from one record, with the sender as next hop. `apply_record` merges later records: it
 * keeps the highest sequence, takes over next hop and delay for a path no longer than the current
 * one, and replaces generation-bound data only when the generation grows.
 */
#include "src/adapter/qel/mesh/route_entry.hpp"

namespace qel::mesh {

uint64_t record_age_us(const Clock& clock, uint64_t send_time_us) noexcept {
  const uint64_t now_us = unix_nanos(clock.wall()) / 1000;
  // Clamps to 0 when the send time lies ahead of this clock: now 1000500 us and sent 1000700 us
  // give 0, not a wrapped value.
  return now_us > send_time_us ? now_us - send_time_us : 0;
}

RouteEntry RouteEntry::from_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock) {
  RouteEntry e{.updated = clock.now(),
               .capability_summary = r.capability_summary,
               .delay_us = record_age_us(clock, r.send_time_us),
               .highest_sequence = r.sequence,
               .status_word = r.status_word,
               .next_hop = from,
               .generation = r.generation,
               .flag71 = r.flag71,
               .hops = hops_after(r.hop_count),
               .flag70 = r.flag70};
  return e;
}

void RouteEntry::apply_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock) {
  if (r.sequence > highest_sequence) highest_sequence = r.sequence;
  const uint8_t h = hops_after(r.hop_count);
  // With >=, an equal hop count also takes over next hop and delay, so on a tie the latest sender
  // wins.
  if (hops >= h) {
    hops = h;
    next_hop = from;
    delay_us = record_age_us(clock, r.send_time_us);
  }
  flag70 = r.flag70;
  flag71 = r.flag71;
  updated = clock.now();
  // Status word, capability summary and the cached view change only on a strictly newer
  // generation; an equal generation leaves them untouched.
  if (r.generation > generation) {
    generation = r.generation;
    status_word = r.status_word;
    capability_summary = r.capability_summary;
    cached_view->release();
  }
}

}  // namespace qel::mesh
