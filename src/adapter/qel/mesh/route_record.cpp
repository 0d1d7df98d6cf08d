#include "src/adapter/qel/mesh/route_record.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::mesh {
namespace {

namespace field {
constexpr wire::FixedBytes<NodeKey::kLen> origin{0};
constexpr wire::FixedInt<uint64_t> sequence{32};
constexpr wire::FixedInt<uint64_t> send_time_us{40};
constexpr wire::FixedInt<uint64_t> status_word{48};
constexpr wire::FixedInt<uint32_t> generation{56};
constexpr wire::FixedInt<uint64_t> capability_summary{60};
constexpr wire::FixedInt<uint8_t> ttl{68};
constexpr wire::FixedInt<uint8_t> hop_count{69};
constexpr wire::FixedInt<uint8_t> flag70{70};
constexpr wire::FixedInt<uint8_t> flag71{71};
static_assert(flag71.end() == RouteRecord::kLen);
}  // namespace field

}  // namespace

RouteRecord RouteRecord::decode(std::span<const uint8_t, kLen> b) noexcept {
  const uint8_t* p = b.data();
  RouteRecord r;
  r.origin = NodeKey::from_bytes(field::origin.view(p));
  r.sequence = field::sequence.load(p);
  r.send_time_us = field::send_time_us.load(p);
  r.status_word = field::status_word.load(p);
  r.generation = field::generation.load(p);
  r.capability_summary = field::capability_summary.load(p);
  r.ttl = field::ttl.load(p);
  r.hop_count = field::hop_count.load(p);
  r.flag70 = field::flag70.load(p);
  r.flag71 = field::flag71.load(p);
  return r;
}

std::array<uint8_t, RouteRecord::kLen> RouteRecord::encode() const noexcept {
  std::array<uint8_t, kLen> b{};
  uint8_t* p = b.data();
  field::origin.store(p, origin.bytes());
  field::sequence.store(p, sequence);
  field::send_time_us.store(p, send_time_us);
  field::status_word.store(p, status_word);
  field::generation.store(p, generation);
  field::capability_summary.store(p, capability_summary);
  field::ttl.store(p, ttl);
  field::hop_count.store(p, hop_count);
  field::flag70.store(p, flag70);
  field::flag71.store(p, flag71);
  return b;
}

}  // namespace qel::mesh
