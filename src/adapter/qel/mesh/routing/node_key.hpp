#pragma once
// The 32-byte name of a node in routing state and route records: the 64-bit node id
// little-endian in bytes 0 to 7, then 24 zero bytes. Two keys are equal when all 32 bytes are.
// A plain value.

#include "wire/src/codec/fixed.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::mesh {

class NodeKey {
 public:
  static constexpr size_t kLen = 32;

  NodeKey() = default;
  explicit NodeKey(const std::array<uint8_t, kLen>& raw) noexcept : raw_(raw) {}

  static NodeKey from_node_id(uint64_t node_id) noexcept {
    NodeKey k;
    wire::store_le<uint64_t>(k.raw_.data(), node_id);
    return k;
  }
  static NodeKey from_bytes(std::span<const uint8_t, kLen> bytes) noexcept {
    NodeKey k;
    for (size_t i = 0; i < kLen; ++i) k.raw_[i] = bytes[i];
    return k;
  }

  // The node id in bytes 0 to 7 (the other bytes are not looked at).
  uint64_t node_id() const noexcept { return wire::load_le<uint64_t>(raw_.data()); }

  const std::array<uint8_t, kLen>& bytes() const noexcept { return raw_; }

  friend bool operator==(const NodeKey&, const NodeKey&) = default;

 private:
  std::array<uint8_t, kLen> raw_{};
};

}  // namespace qel::mesh
