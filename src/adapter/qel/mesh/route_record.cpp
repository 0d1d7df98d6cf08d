/*
 * Converts route records to and from their fixed 72-byte wire form at the offsets of
 * `RouteRecordLayout`, with integers little-endian, and rewrites a received record for
 * re-flooding. `decode` and `encode` each touch every field once by offset, so neither can fail.
 * The array-returning `encode` writes into a zeroed buffer.
 */
#include "src/adapter/qel/mesh/route_record.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::mesh {

using L = RouteRecordLayout;

RouteRecord RouteRecord::decode(std::span<const uint8_t, kLen> b) noexcept {
  RouteRecord r;
  r.origin = NodeKey::from_bytes(b.subspan<L::kOrigin, NodeKey::kLen>());
  r.sequence = wire::load_le<uint64_t>(b.data() + L::kSequence);
  r.ttl = b[L::kTtl];
  r.hop_count = b[L::kHopCount];
  r.timestamp_us = wire::load_le<uint64_t>(b.data() + L::kTimestamp);
  r.summary_value = wire::load_le<uint64_t>(b.data() + L::kSummaryValue);
  r.summary_version = wire::load_le<uint32_t>(b.data() + L::kSummaryVersion);
  r.status_byte = b[L::kStatusByte];
  r.state_byte = b[L::kStateByte];
  std::copy_n(b.data() + L::kCapabilitySummary, r.capability_summary.size(), r.capability_summary.begin());
  return r;
}

void RouteRecord::encode(std::span<uint8_t, kLen> b) const noexcept {
  std::copy(origin.bytes().begin(), origin.bytes().end(), b.data() + L::kOrigin);
  wire::store_le(b.data() + L::kSequence, sequence);
  b[L::kTtl] = ttl;
  b[L::kHopCount] = hop_count;
  wire::store_le(b.data() + L::kTimestamp, timestamp_us);
  wire::store_le(b.data() + L::kSummaryValue, summary_value);
  wire::store_le(b.data() + L::kSummaryVersion, summary_version);
  b[L::kStatusByte] = status_byte;
  b[L::kStateByte] = state_byte;
  std::copy(capability_summary.begin(), capability_summary.end(), b.data() + L::kCapabilitySummary);
}

RouteRecordBytes RouteRecord::encode() const noexcept {
  // Value-initialised, so any byte the layout does not cover stays zero.
  RouteRecordBytes b{};
  encode(b);
  return b;
}

RouteRecordBytes reflooded(std::span<const uint8_t, RouteRecord::kLen> received) noexcept {
  RouteRecordBytes out;
  std::copy(received.begin(), received.end(), out.begin());
  // Plain 8-bit arithmetic: a TTL of 3 becomes 2, and a received 0 becomes 255.
  out[L::kTtl] = static_cast<uint8_t>(out[L::kTtl] - 1);
  // Hop count saturates at 255 rather than wrapping to 0, the value an origin sends.
  if (out[L::kHopCount] != 255) ++out[L::kHopCount];
  // Only the first capability-summary byte is reduced to 0 or 1 (0x2A becomes 1); the other
  // summary bytes are copied unchanged.
  out[L::kCapabilitySummary] = out[L::kCapabilitySummary] != 0 ? 1 : 0;
  return out;
}

}  // namespace qel::mesh
