/*
 * Writes and reads the acknowledgement-ranges record as a fixed head followed by equal-sized range
 * entries, with each field's offset taken from the FixedInt descriptors below. Encoding cuts the
 * list to the per-record maximum. Decoding first checks that the length makes a whole number of
 * entries, then checks each range in order against the base and against the range before it, and
 * returns the first failure as an error.
 */
#include "wire/src/reliability/ack_ranges.hpp"

#include "wire/src/codec/fixed.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::wire {
namespace {

// The record's head, then one entry per range, each `kRangeLen` bytes with offsets relative to it.
namespace head_field {
constexpr FixedInt<uint64_t> stream_id{0};
constexpr FixedInt<uint64_t> base{stream_id.end()};
constexpr size_t kLen = base.end();
}  // namespace head_field
namespace range_field {
constexpr FixedInt<uint64_t> start{0};
constexpr FixedInt<uint64_t> end{start.end()};
constexpr size_t kLen = end.end();
}  // namespace range_field

// Entries follow the head back to back, so record_len(k) is also the byte offset of entry k: with
// a 16-byte head and 16-byte entries, entry 2 starts at 48.
constexpr size_t record_len(size_t ranges) { return head_field::kLen + range_field::kLen * ranges; }

}  // namespace

std::vector<uint8_t> encode_ack_ranges(uint64_t stream_id, uint64_t cumulative_point,
                                       std::span<const AckRange> ranges) {
  // Ranges past the maximum are dropped from the tail; with no ranges only the head is written.
  const size_t n = std::min(ranges.size(), kMaxAckRangesPerRecord);
  std::vector<uint8_t> out(record_len(n));
  head_field::stream_id.store(out.data(), stream_id);
  head_field::base.store(out.data(), cumulative_point);
  for (size_t k = 0; k < n; ++k) {
    uint8_t* entry = out.data() + record_len(k);
    range_field::start.store(entry, ranges[k].start);
    range_field::end.store(entry, ranges[k].end);
  }
  return out;
}

Result<AckRangesRecord, AckRangesError> decode_ack_ranges(std::span<const uint8_t> bytes) {
  using Kind = AckRangesError::Kind;
  const size_t len = bytes.size();
  // Checking len >= record_len(1) first means the subtraction below cannot wrap. For example, 40
  // bytes leaves 24 after the head, and 24 % 16 = 8, so it is refused.
  if (len < record_len(1) || len > record_len(kMaxAckRangesPerRecord) ||
      (len - head_field::kLen) % range_field::kLen != 0) {
    return Err{AckRangesError{.kind = Kind::kBadLength, .length = len}};
  }
  AckRangesRecord rec;
  rec.stream_id = head_field::stream_id.load(bytes.data());
  rec.base = head_field::base.load(bytes.data());
  // The length bounds keep count within items' size.
  rec.count = (len - head_field::kLen) / range_field::kLen;
  for (size_t k = 0; k < rec.count; ++k) {
    const uint8_t* entry = bytes.data() + record_len(k);
    const AckRange r{range_field::start.load(entry), range_field::end.load(entry)};
    if (r.start >= r.end) {
      return Err{AckRangesError{.kind = Kind::kEmptyRange, .index = k, .start = r.start, .end = r.end}};
    }
    if (r.start <= rec.base) {
      return Err{AckRangesError{
          .kind = Kind::kNotAboveBase, .index = k, .start = r.start, .end = r.end, .bound = rec.base}};
    }
    // Each end must lie strictly below the previous start, so the ranges come out descending with
    // at least one missing sequence between them.
    if (k > 0 && r.end >= rec.items[k - 1].start) {
      return Err{AckRangesError{.kind = Kind::kNotDescending,
                                .index = k,
                                .start = r.start,
                                .end = r.end,
                                .bound = rec.items[k - 1].start}};
    }
    // A range is stored only after it passes, so the next iteration compares against a valid
    // range.
    rec.items[k] = r;
  }
  return rec;
}

std::string AckRangesError::text() const {
  switch (kind) {
    case Kind::kBadLength:
      return fmt::format("ack ranges record of {} bytes (expected 16 + 16n bytes, 1 <= n <= 16)", length);
    case Kind::kEmptyRange:
      return fmt::format("ack range {} is empty: start {} end {}", index, start, end);
    case Kind::kNotAboveBase:
      return fmt::format("ack range {} starts at {}, not above the base {}", index, start, bound);
    case Kind::kNotDescending:
      return fmt::format("ack range {} ends at {}, not below the previous range's start {}", index, end,
                         bound);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "ack ranges: unknown error";
}

}  // namespace qel::wire
