/*
 * Builds and updates one origin's route entry from route records. from_record fills every field
 * from the first record, and apply_record merges later records field by field. Both take the
 * record's age from the wall clock and stamp `updated` from the monotonic clock.
 */
#include "src/adapter/qel/mesh/routing/route_entry.hpp"

namespace qel::mesh {

uint64_t record_age_us(const Clock& clock, uint64_t timestamp_us) noexcept {
  // Example: a wall clock 5,000,000 µs past the epoch and a timestamp of 4,200,000 give 800,000,
  // while a timestamp of 6,000,000 gives 0.
  const uint64_t now_us = unix_nanos(clock.wall()) / 1000;
  return now_us > timestamp_us ? now_us - timestamp_us : 0;
}

RouteEntry RouteEntry::from_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock) {
  RouteEntry e{.updated = clock.now(),
               .capability_summary = r.capability_summary,
               .age_us = record_age_us(clock, r.timestamp_us),
               .highest_sequence = r.sequence,
               .summary_value = r.summary_value,
               .neighbour = from,
               .summary_version = r.summary_version,
               .state_byte = r.state_byte,
               .hops = hops_after(r.hop_count),
               .status_byte = r.status_byte};
  return e;
}

void RouteEntry::apply_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock) {
  if (r.sequence > highest_sequence) highest_sequence = r.sequence;
  const uint8_t h = hops_after(r.hop_count);
  // `>=` lets an equally short path take over, so on a tie the latest sender becomes the
  // neighbour.
  if (hops >= h) {
    hops = h;
    neighbour = from;
    age_us = record_age_us(clock, r.timestamp_us);
  }
  status_byte = r.status_byte;
  state_byte = r.state_byte;
  updated = clock.now();
  if (r.summary_version > summary_version) {
    summary_version = r.summary_version;
    summary_value = r.summary_value;
    capability_summary = r.capability_summary;
    cached_view->release();
  }
}

}  // namespace qel::mesh
