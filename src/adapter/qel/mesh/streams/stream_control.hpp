#pragma once
// The stream control messages, each the payload of its own subprotocol and one record per event,
// all integers little-endian:
//
//   0x0B00 credit grant, 24 bytes:        stream id | consumed | ack
//   0x0B01 retransmit request, 24 bytes:  stream id | base | missing bitmap
//   0x0B02 stream reset, 8 bytes:         stream id
//   0x0B02 stream restart, 16 bytes:      stream id | restart point   (this project's: below)
//   0x0B03 acknowledgement ranges:        see wire/src/reliability/ack_ranges.hpp
//
// `consumed` is the datagram bytes (payload + 84 per packet) the receiver has counted on the
// stream since its entry was made; `ack` (and `base`) the receiver's next expected in-order
// sequence; bit j of the bitmap marks base + 1 + j as missing too. Control packets carry stream
// id u64::MAX and header flags 0, and take their sequence numbers from the session's control
// counter. A stream id with bit 61 set and bit 48 clear is a blob-transfer stream.
//
// The restart record is the reset of a sender that gave packets up and starts the stream again at
// the restart point: every sequence below it is done (acknowledged or given up), so the receiver
// moves its receive point up to it, never back. It goes only to a peer that announces
// "qel.reliable.stream_restart@1" (`kStreamRestartFeatureTag`); a node that does not (one of
// another build) takes only events of exactly 8 bytes on 0x0B02, and skips it.
//
// Decoding reads bytes from peers: a record of the wrong length decodes to nothing. Pure,
// thread-safe.

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/reliability/ack_ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::mesh {

// A 0x0B00 packet carries at most this many grants (289 x 28 = 8,092 payload bytes).
inline constexpr size_t kMaxGrantsPerPacket = 289;

struct CreditGrant {
  static constexpr size_t kLen = 24;
  uint64_t stream_id = 0;
  uint64_t consumed = 0;
  uint64_t ack = 0;

  void encode(std::span<uint8_t, kLen> out) const;
  static std::optional<CreditGrant> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const CreditGrant&, const CreditGrant&) = default;
};

struct RetransmitRequest {
  static constexpr size_t kLen = 24;
  uint64_t stream_id = 0;
  uint64_t base = 0;
  uint64_t missing = 0;

  void encode(std::span<uint8_t, kLen> out) const;
  static std::optional<RetransmitRequest> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const RetransmitRequest&, const RetransmitRequest&) = default;
};

struct StreamReset {
  static constexpr size_t kLen = 8;
  uint64_t stream_id = 0;

  void encode(std::span<uint8_t, kLen> out) const;
  static std::optional<StreamReset> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const StreamReset&, const StreamReset&) = default;
};

struct StreamRestart {
  static constexpr size_t kLen = 16;
  uint64_t stream_id = 0;
  uint64_t point = 0;

  void encode(std::span<uint8_t, kLen> out) const;
  static std::optional<StreamRestart> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const StreamRestart&, const StreamRestart&) = default;
};

}  // namespace qel::mesh
