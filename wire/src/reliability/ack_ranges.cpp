#include "wire/src/reliability/ack_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::wire {
namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(std::span<const uint8_t> in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
  return v;
}

}  // namespace

std::vector<uint8_t> encode_ack_ranges(uint64_t stream_id, uint64_t cumulative_point,
                                       std::span<const AckRange> ranges) {
  const size_t n = std::min(ranges.size(), kMaxAckRangesPerRecord);
  std::vector<uint8_t> out;
  out.reserve(16 + 16 * n);
  put_u64(out, stream_id);
  put_u64(out, cumulative_point);
  for (size_t k = 0; k < n; ++k) {
    put_u64(out, ranges[k].start);
    put_u64(out, ranges[k].end);
  }
  return out;
}

Result<AckRangesRecord, AckRangesError> decode_ack_ranges(std::span<const uint8_t> bytes) {
  using Kind = AckRangesError::Kind;
  const size_t len = bytes.size();
  if (len < 32 || len > 16 + 16 * kMaxAckRangesPerRecord || len % 16 != 0) {
    return Err{AckRangesError{.kind = Kind::kBadLength, .length = len}};
  }
  AckRangesRecord rec;
  rec.stream_id = get_u64(bytes, 0);
  rec.base = get_u64(bytes, 8);
  rec.count = (len - 16) / 16;
  for (size_t k = 0; k < rec.count; ++k) {
    const AckRange r{get_u64(bytes, 16 + 16 * k), get_u64(bytes, 24 + 16 * k)};
    if (r.start >= r.end) {
      return Err{AckRangesError{.kind = Kind::kEmptyRange, .index = k, .start = r.start, .end = r.end}};
    }
    if (r.start <= rec.base) {
      return Err{AckRangesError{
          .kind = Kind::kNotAboveBase, .index = k, .start = r.start, .end = r.end, .bound = rec.base}};
    }
    if (k > 0 && r.end >= rec.items[k - 1].start) {
      return Err{AckRangesError{.kind = Kind::kNotDescending,
                                .index = k,
                                .start = r.start,
                                .end = r.end,
                                .bound = rec.items[k - 1].start}};
    }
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
  return "ack ranges: unknown error";
}

}  // namespace qel::wire
