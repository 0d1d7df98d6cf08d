/*
 * Converts route records between their fixed-size byte form and RouteRecord, field by field
 * through RouteRecordLayout. It also builds the bytes sent on when a record is re-flooded.
 */
#include "src/adapter/qel/mesh/routing/route_record.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::mesh {

namespace L = RouteRecordLayout;

RouteRecord RouteRecord::decode(std::span<const uint8_t, kLen> b) noexcept {
  const uint8_t* p = b.data();
  RouteRecord r;
  r.origin = NodeKey::from_bytes(L::origin.view(p));
  r.sequence = L::sequence.load(p);
  r.ttl = L::ttl.load(p);
  r.hop_count = L::hop_count.load(p);
  r.timestamp_us = L::timestamp.load(p);
  r.summary_value = L::summary_value.load(p);
  r.summary_version = L::summary_version.load(p);
  r.status_byte = L::status_byte.load(p);
  r.state_byte = L::state_byte.load(p);
  r.capability_summary = L::capability_summary.load(p);
  return r;
}

void RouteRecord::encode(std::span<uint8_t, kLen> b) const noexcept {
  uint8_t* p = b.data();
  L::origin.store(p, origin.bytes());
  L::sequence.store(p, sequence);
  L::ttl.store(p, ttl);
  L::hop_count.store(p, hop_count);
  L::timestamp.store(p, timestamp_us);
  L::summary_value.store(p, summary_value);
  L::summary_version.store(p, summary_version);
  L::status_byte.store(p, status_byte);
  L::state_byte.store(p, state_byte);
  L::capability_summary.store(p, capability_summary);
}

RouteRecordBytes RouteRecord::encode() const noexcept {
  // The buffer is zero-initialised, so any byte no layout field covers is 0.
  RouteRecordBytes b{};
  encode(b);
  return b;
}

RouteRecordBytes reflooded(std::span<const uint8_t, RouteRecord::kLen> received) noexcept {
  RouteRecordBytes out;
  std::copy(received.begin(), received.end(), out.begin());
  uint8_t* p = out.data();
  // apply_route_record calls this only after returning Stored for TTL 0, so the decrement stays in
  // range there.
  L::ttl.store(p, static_cast<uint8_t>(L::ttl.load(p) - 1));
  // The hop count saturates: a hop count of 255 is sent on unchanged.
  if (const uint8_t hops = L::hop_count.load(p); hops != 255) L::hop_count.store(p, static_cast<uint8_t>(hops + 1));
  // Only the capability summary's first byte is rewritten, to 1 when it was non-zero and 0
  // otherwise; the rest is copied as received.
  p[L::capability_summary.offset] = p[L::capability_summary.offset] != 0 ? 1 : 0;
  return out;
}

}  // namespace qel::mesh
