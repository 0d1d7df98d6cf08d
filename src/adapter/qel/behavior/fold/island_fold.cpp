/*
 * Decodes and encodes island reports and applies them to the island store. `handle` passes the
 * record through verify_fold_record, reads the monotonic clock once, and hands `fold_into` two
 * callbacks: `decide`, which judges the report against the stored entry, and a builder that turns
 * the report into an entry stamped with that reading and an expiry drawn from the record's TTL.
 * The score travels as its raw f32 bits in both directions, so decoding and re-encoding a report
 * leaves those four bytes as they were.
 */
#include "src/adapter/qel/behavior/fold/island_fold.hpp"

#include <bit>

namespace qel::fold {

using wire::RecordError;

// Reinterprets the stored bits as a float and back without conversion.
float IslandReport::score() const { return std::bit_cast<float>(score_bits); }
uint32_t IslandReport::bits_of(float score) { return std::bit_cast<uint32_t>(score); }

// Reads the fields in wire order and returns the first failing read's error unchanged; vector
// capacities come from the reader's reserve_for with the announced count rather than from the
// count alone.
Result<IslandReport, RecordError> IslandReport::decode(FoldReader& in) {
  IslandReport r;
  auto id = in.u64();
  if (!id) return id.error();
  r.island_id = *id;
  auto members = in.count();
  if (!members) return members.error();
  r.members.reserve(in.reserve_for(*members, 1));
  for (uint64_t i = 0; i < *members; ++i) {
    auto m = in.u32();
    if (!m) return m.error();
    r.members.push_back(*m);
  }
  auto reporter = in.u64();
  if (!reporter) return reporter.error();
  r.reporter = *reporter;
  auto labels = in.count();
  if (!labels) return labels.error();
  r.labels.reserve(in.reserve_for(*labels, sizeof(std::string)));
  for (uint64_t i = 0; i < *labels; ++i) {
    auto label = in.text();
    if (!label) return label.error();
    r.labels.push_back(std::move(*label));
  }
  auto score = in.raw(4);
  if (!score) return score.error();
  const auto& b = *score;
  // Assembles the four score bytes little-endian: bytes 00 00 80 3F give 0x3F800000.
  r.score_bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  auto weight = in.u32();
  if (!weight) return weight.error();
  r.weight = *weight;
  return r;
}

void IslandReport::encode(wire::RecordWriter& out) const {
  out.put_varint(island_id);
  out.put_length(members.size());
  for (uint32_t m : members) out.put_varint(m);
  out.put_varint(reporter);
  out.put_length(labels.size());
  for (const std::string& l : labels) out.put_string(l);
  const uint8_t score[4] = {static_cast<uint8_t>(score_bits), static_cast<uint8_t>(score_bits >> 8),
                            static_cast<uint8_t>(score_bits >> 16), static_cast<uint8_t>(score_bits >> 24)};
  out.put_raw(score);
  out.put_varint(weight);
}

// Content is checked first: the report must name its own publisher as reporter and carry a finite
// score. Over a stored entry only that entry's publisher may write, and only with a higher
// generation: stored generation 5 refuses 5 and accepts 6.
FoldDecision IslandFold::decide(const IslandFoldEntry* stored, const FoldRecordHeader& header, const IslandReport& report) {
  if (report.reporter != header.publisher || !report.score_is_finite()) return FoldDecision::Reject;
  if (stored == nullptr) return FoldDecision::Insert;
  if (stored->publisher != header.publisher || header.generation <= stored->generation) return FoldDecision::Reject;
  return FoldDecision::Replace;
}

FoldResult IslandFold::handle(std::span<const uint8_t> record, const identity::EntityId& sender) {
  auto verified = verify_fold_record<IslandReport>(record, sender, kIslandFoldKind);
  if (!verified) return verified.error();
  const FoldRecordHeader& h = verified->header;
  IslandReport& report = verified->body;
  const MonoTime now = clock_.now();
  return fold_into(
      store_, h, limits_, report.island_id, [&](const IslandFoldEntry* stored) { return decide(stored, h, report); },
      [&] {
        // The builder moves members and labels out of the verified report; `now` serves both as
        // received_at and as the base of the expiry.
        return IslandFoldEntry{std::move(report.members), std::move(report.labels), report.island_id, report.reporter,
                               report.score(), report.weight, now,
                               fold_expiry(now, h.ttl_secs, kIslandFoldDefaultTtl, limits_), h.publisher, h.generation};
      });
}

FoldStats IslandFold::stats() const {
  // Statistics are named under the "fold:island:" prefix from this store's counters and subscriber
  // slot.
  return fold_stats("fold:island:", kIslandFoldKind, *store_.counters, *store_.subscriber);
}

}  // namespace qel::fold
