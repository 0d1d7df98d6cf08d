#include "src/adapter/qel/mesh/route_record.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::mesh {

RouteRecord RouteRecord::decode(std::span<const uint8_t, kLen> b) noexcept {
  RouteRecord r;
  r.origin = NodeKey::from_bytes(b.first<NodeKey::kLen>());
  r.sequence = wire::load_le<uint64_t>(b.data() + 32);
  r.send_time_us = wire::load_le<uint64_t>(b.data() + 40);
  r.status_word = wire::load_le<uint64_t>(b.data() + 48);
  r.generation = wire::load_le<uint32_t>(b.data() + 56);
  r.capability_summary = wire::load_le<uint64_t>(b.data() + 60);
  r.ttl = b[68];
  r.hop_count = b[69];
  r.flag70 = b[70];
  r.flag71 = b[71];
  return r;
}

std::array<uint8_t, RouteRecord::kLen> RouteRecord::encode() const noexcept {
  std::array<uint8_t, kLen> b{};
  for (size_t i = 0; i < NodeKey::kLen; ++i) b[i] = origin.bytes()[i];
  wire::store_le(b.data() + 32, sequence);
  wire::store_le(b.data() + 40, send_time_us);
  wire::store_le(b.data() + 48, status_word);
  wire::store_le(b.data() + 56, generation);
  wire::store_le(b.data() + 60, capability_summary);
  b[68] = ttl;
  b[69] = hop_count;
  b[70] = flag70;
  b[71] = flag71;
  return b;
}

}  // namespace qel::mesh
