#pragma once
// One event's place in a channel: its sequence number, where its payload lies and the payload's
// checksum, and the 20-byte "idx" record that stores it on disk.
//
// Record layout (little-endian), one table shared by the encoder and the decoder:
//   0  u64 sequence number
//   8  u32 payload offset in "dat"   } an inline entry keeps its 8-byte payload here instead
//   12 u32 payload length            }
//   16 u32 check word: bit 31 marks an inline entry, bits 0-27 hold the low 28 bits of XXH3-64
//          (seed 0) of the payload, bits 28-30 are written as zero and ignored on reading.
// Pure values and functions; thread-safe.

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::redex {

inline constexpr std::size_t kIndexRecordLen = 20;
inline constexpr std::size_t kIdxSeqAt = 0;
inline constexpr std::size_t kIdxOffsetAt = 8;
inline constexpr std::size_t kIdxLenAt = 12;
inline constexpr std::size_t kIdxCheckAt = 16;

inline constexpr uint32_t kInlineBit = 0x8000'0000u;
inline constexpr uint32_t kChecksumMask = 0x0FFF'FFFFu;

// The checksum word of a heap payload: XXH3-64 masked to its low 28 bits.
uint32_t payload_checksum(std::span<const uint8_t> payload);

struct IndexEntry {
  uint64_t seq = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  uint32_t checksum = 0;

  bool is_inline() const { return (checksum & kInlineBit) != 0; }
  // An inline entry's payload: `offset` then `len`, little-endian.
  std::array<uint8_t, 8> inline_payload() const;
  // The end of a heap entry's payload in "dat" (64-bit, so it cannot wrap).
  uint64_t end() const { return uint64_t{offset} + len; }
  // The low 28 bits of the payload's hash equal bits 0-27 of the check word.
  bool matches(std::span<const uint8_t> payload) const {
    return (payload_checksum(payload) & kChecksumMask) == (checksum & kChecksumMask);
  }

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The first position in `index` (ordered by sequence) whose sequence is `seq` or above.
inline std::size_t lower_bound_seq(std::span<const IndexEntry> index, uint64_t seq) {
  return static_cast<std::size_t>(
      std::lower_bound(index.begin(), index.end(), seq, [](const IndexEntry& e, uint64_t s) { return e.seq < s; }) -
      index.begin());
}

// An inline entry holding `payload` (exactly 8 bytes).
IndexEntry inline_entry(uint64_t seq, std::span<const uint8_t, 8> payload);

void encode_index_record(const IndexEntry& entry, uint8_t* out);
IndexEntry decode_index_record(const uint8_t* record);

}  // namespace qel::redex
