#include "src/adapter/qel/mesh/route_record.hpp"

namespace qel::mesh {

namespace {

template <typename T>
T read_le(std::span<const uint8_t, RouteRecord::kLen> b, size_t at) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return static_cast<T>(v);
}

template <typename T>
void write_le(std::array<uint8_t, RouteRecord::kLen>& b, size_t at, T value) noexcept {
  const auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

RouteRecord RouteRecord::decode(std::span<const uint8_t, kLen> b) noexcept {
  RouteRecord r;
  r.origin = NodeKey::from_bytes(b.first<NodeKey::kLen>());
  r.sequence = read_le<uint64_t>(b, 32);
  r.send_time_us = read_le<uint64_t>(b, 40);
  r.status_word = read_le<uint64_t>(b, 48);
  r.generation = read_le<uint32_t>(b, 56);
  r.capability_summary = read_le<uint64_t>(b, 60);
  r.ttl = b[68];
  r.hop_count = b[69];
  r.flag70 = b[70];
  r.flag71 = b[71];
  return r;
}

std::array<uint8_t, RouteRecord::kLen> RouteRecord::encode() const noexcept {
  std::array<uint8_t, kLen> b{};
  for (size_t i = 0; i < NodeKey::kLen; ++i) b[i] = origin.bytes()[i];
  write_le(b, 32, sequence);
  write_le(b, 40, send_time_us);
  write_le(b, 48, status_word);
  write_le(b, 56, generation);
  write_le(b, 60, capability_summary);
  b[68] = ttl;
  b[69] = hop_count;
  b[70] = flag70;
  b[71] = flag71;
  return b;
}

}  // namespace qel::mesh
