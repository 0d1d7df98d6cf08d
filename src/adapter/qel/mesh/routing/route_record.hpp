#pragma once
// The 72-byte route record that every node floods to its peers each maintenance tick and on every
// change of its own state, and that peers re-flood one hop older. A bare datagram: no header, no
// encryption. Integers little-endian; offsets are in `RouteRecordLayout`, the one table both
// directions use:
//
//   0..31  origin key (the origin's node id, then 24 zero bytes)
//   32..39 sequence: one per record the origin builds, its first record carries 0
//   40     TTL: re-floods left          41 hop count: 0 at the origin, +1 per re-flood (max 255)
//   42..49 timestamp: wall-clock microseconds since the Unix epoch at the origin (0 before it)
//   50..57 summary value                58..61 summary version (u32; a greater one replaces both)
//   62     status byte                  63 state byte, 0..3 (a 72-byte datagram with more is not a record)
//   64..71 capability summary: byte 64 the summary flag (re-flooded as 0 or 1), 65..67 three
//          summary bytes, 68..71 the summary word
//
// Re-flooders change only the TTL, the hop count and byte 64 (`reflooded`). Decoding any 72 bytes
// succeeds. Pure.

#include "src/adapter/qel/mesh/routing/node_key.hpp"
#include "wire/src/codec/fixed.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::mesh {

// The record's fields, one table for both directions.
namespace RouteRecordLayout {
inline constexpr wire::FixedBytes<NodeKey::kLen> origin{0};
inline constexpr wire::FixedInt<uint64_t> sequence{origin.end()};
inline constexpr wire::FixedInt<uint8_t> ttl{sequence.end()};
inline constexpr wire::FixedInt<uint8_t> hop_count{ttl.end()};
inline constexpr wire::FixedInt<uint64_t> timestamp{hop_count.end()};
inline constexpr wire::FixedInt<uint64_t> summary_value{timestamp.end()};
inline constexpr wire::FixedInt<uint32_t> summary_version{summary_value.end()};
inline constexpr wire::FixedInt<uint8_t> status_byte{summary_version.end()};
inline constexpr wire::FixedInt<uint8_t> state_byte{status_byte.end()};
inline constexpr wire::FixedBytes<8> capability_summary{state_byte.end()};  // the first is the summary flag
inline constexpr size_t kLen = capability_summary.end();
static_assert(kLen == 72);
}  // namespace RouteRecordLayout

using RouteRecordBytes = std::array<uint8_t, RouteRecordLayout::kLen>;
using CapabilitySummaryBytes = std::array<uint8_t, 8>;

struct RouteRecord {
  static constexpr size_t kLen = RouteRecordLayout::kLen;
  static constexpr uint8_t kMaxStateByte = 3;
  static constexpr uint8_t kMaxHopCount = 15;  // receivers drop records that travelled further

  NodeKey origin;
  uint64_t sequence = 0;
  uint64_t timestamp_us = 0;
  uint64_t summary_value = 0;
  uint32_t summary_version = 0;
  CapabilitySummaryBytes capability_summary{};
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  uint8_t status_byte = 0;
  uint8_t state_byte = 0;

  static RouteRecord decode(std::span<const uint8_t, kLen> bytes) noexcept;
  void encode(std::span<uint8_t, kLen> out) const noexcept;
  RouteRecordBytes encode() const noexcept;

  uint64_t origin_node_id() const noexcept { return origin.node_id(); }

  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

// The bytes a re-flooder sends for a received record: TTL - 1 (the caller has checked it is not
// 0), hop count + 1 saturating at 255, byte 64 normalised to 0 or 1, every other byte as received.
RouteRecordBytes reflooded(std::span<const uint8_t, RouteRecord::kLen> received) noexcept;

}  // namespace qel::mesh
