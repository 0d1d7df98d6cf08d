#pragma once
// The 72-byte route record that every node floods to its peers each maintenance tick and that
// peers re-flood. Integers little-endian:
//
//   0..31  origin node key        48..55 status word            68 time to live
//   32..39 sequence               56..59 generation (u32)       69 hop count (0 at the origin)
//   40..47 send time, wall-clock  60..67 packed capability      70, 71 flag bytes
//          microseconds since the        summary
//          Unix epoch
//
// Every 72-byte string is a record; decoding cannot fail. Pure.

#include "src/adapter/qel/mesh/node_key.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qel::mesh {

struct RouteRecord {
  static constexpr size_t kLen = 72;

  NodeKey origin;
  uint64_t sequence = 0;
  uint64_t send_time_us = 0;
  uint64_t status_word = 0;
  uint32_t generation = 0;
  uint64_t capability_summary = 0;
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  uint8_t flag70 = 0;
  uint8_t flag71 = 0;

  static RouteRecord decode(std::span<const uint8_t, kLen> bytes) noexcept;
  std::array<uint8_t, kLen> encode() const noexcept;

  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

}  // namespace qel::mesh
