#pragma once
// The acknowledgement-ranges record (stream-control subprotocol 0x0B03): the receiver's selective
// acknowledgement of sequences that arrived ahead of its cumulative point.
//
// Layout, all integers little-endian, 16 + 16n bytes:
//   0  u64 stream id
//   8  u64 base (the receiver's next expected in-order sequence)
//   16 + 16k  u64 start of range k (first received sequence)
//   24 + 16k  u64 end of range k (first sequence after the range)
// Ranges are half-open, highest first, each above the base and separated from its neighbours by
// at least one missing sequence. A record carries 1 to 16 ranges.
//
// `decode_ack_ranges` reads bytes from peers: any input gives a record or an `AckRangesError`.

#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::wire {

inline constexpr uint16_t kAckRangesSubprotocol = 0x0B03;
inline constexpr size_t kMaxAckRangesPerRecord = 16;

// A half-open range of sequence numbers [start, end).
struct AckRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool contains(uint64_t sequence) const { return start <= sequence && sequence < end; }
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// Encodes a record. The caller passes the ranges highest first; past 16 only the first 16 are
// written (the highest ones), so the result is always a record a peer accepts when 1 to 16 ranges
// are given. With no ranges the result is the 16-byte header alone, which peers refuse.
std::vector<uint8_t> encode_ack_ranges(uint64_t stream_id, uint64_t cumulative_point,
                                       std::span<const AckRange> ranges);

struct AckRangesRecord {
  uint64_t stream_id = 0;
  uint64_t base = 0;
  size_t count = 0;
  std::array<AckRange, kMaxAckRangesPerRecord> items{};

  std::span<const AckRange> ranges() const { return {items.data(), count}; }
  friend bool operator==(const AckRangesRecord& a, const AckRangesRecord& b) {
    return a.stream_id == b.stream_id && a.base == b.base && a.count == b.count &&
           std::equal(a.items.begin(), a.items.begin() + a.count, b.items.begin());
  }
};

struct AckRangesError {
  enum class Kind {
    kBadLength,     // not 16 + 16n bytes with 1 <= n <= 16
    kEmptyRange,    // start >= end
    kNotAboveBase,  // start <= base
    kNotDescending, // end >= the previous range's start
  };
  Kind kind = Kind::kBadLength;
  size_t length = 0;   // kBadLength: the record's length
  size_t index = 0;    // the offending range
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t bound = 0;  // kNotAboveBase: the base; kNotDescending: the previous range's start

  std::string text() const;
  friend bool operator==(const AckRangesError&, const AckRangesError&) = default;
};

Result<AckRangesRecord, AckRangesError> decode_ack_ranges(std::span<const uint8_t> bytes);

}  // namespace qel::wire
