/*
 * Encodes and decodes the four fixed-length stream control records as consecutive u64 fields
 * starting at offset 0. Each field's offset chains from the end of the one before it, and a
 * static_assert ties the last end to the record's kLen, so a field added or reordered without a
 * matching kLen breaks the build. Decoding accepts exactly kLen bytes and nothing else.
 */
#include "src/adapter/qel/mesh/streams/stream_control.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::mesh {

namespace {

using wire::FixedInt;

namespace grant_field {
// Offsets 0, 8 and 16 hold stream id, consumed and ack; the last field ends at 24.
constexpr FixedInt<uint64_t> stream_id{0};
constexpr FixedInt<uint64_t> consumed{stream_id.end()};
constexpr FixedInt<uint64_t> ack{consumed.end()};
static_assert(ack.end() == CreditGrant::kLen);
}  // namespace grant_field

namespace request_field {
constexpr FixedInt<uint64_t> stream_id{0};
constexpr FixedInt<uint64_t> base{stream_id.end()};
constexpr FixedInt<uint64_t> missing{base.end()};
static_assert(missing.end() == RetransmitRequest::kLen);
}  // namespace request_field

namespace reset_field {
constexpr FixedInt<uint64_t> stream_id{0};
static_assert(stream_id.end() == StreamReset::kLen);
}  // namespace reset_field

namespace restart_field {
constexpr FixedInt<uint64_t> stream_id{0};
constexpr FixedInt<uint64_t> point{stream_id.end()};
static_assert(point.end() == StreamRestart::kLen);
}  // namespace restart_field

}  // namespace

void CreditGrant::encode(std::span<uint8_t, kLen> out) const {
  // The fixed-extent span puts the output size in the type; the three stores cover all 24 bytes.
  grant_field::stream_id.store(out.data(), stream_id);
  grant_field::consumed.store(out.data(), consumed);
  grant_field::ack.store(out.data(), ack);
}

std::optional<CreditGrant> CreditGrant::decode(std::span<const uint8_t> bytes) {
  // Any other length yields nothing, so a truncated or padded record from a peer is skipped, not
  // misread.
  if (bytes.size() != kLen) return std::nullopt;
  return CreditGrant{grant_field::stream_id.load(bytes.data()), grant_field::consumed.load(bytes.data()),
                     grant_field::ack.load(bytes.data())};
}

void RetransmitRequest::encode(std::span<uint8_t, kLen> out) const {
  request_field::stream_id.store(out.data(), stream_id);
  request_field::base.store(out.data(), base);
  request_field::missing.store(out.data(), missing);
}

std::optional<RetransmitRequest> RetransmitRequest::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) return std::nullopt;
  return RetransmitRequest{request_field::stream_id.load(bytes.data()), request_field::base.load(bytes.data()),
                           request_field::missing.load(bytes.data())};
}

void StreamReset::encode(std::span<uint8_t, kLen> out) const { reset_field::stream_id.store(out.data(), stream_id); }

std::optional<StreamReset> StreamReset::decode(std::span<const uint8_t> bytes) {
  // Exactly 8 bytes: a 16-byte restart fails here, and apply_stream_resets then tries
  // StreamRestart::decode on the same bytes.
  if (bytes.size() != kLen) return std::nullopt;
  return StreamReset{reset_field::stream_id.load(bytes.data())};
}

void StreamRestart::encode(std::span<uint8_t, kLen> out) const {
  restart_field::stream_id.store(out.data(), stream_id);
  restart_field::point.store(out.data(), point);
}

// Exactly 16 bytes; point is the sequence below which the receiver treats everything as done.
std::optional<StreamRestart> StreamRestart::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) return std::nullopt;
  return StreamRestart{restart_field::stream_id.load(bytes.data()), restart_field::point.load(bytes.data())};
}

}  // namespace qel::mesh
