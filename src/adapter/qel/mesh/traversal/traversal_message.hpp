#pragma once
// The four traversal messages (subprotocol 0x0D01), each one event whose first byte is its tag and
// whose length is exact. Every multi-byte field is big-endian; addresses are `WireSocketAddr`s.
//
//   tag 1  punch request (32 B), requester to introducer:
//          target node id u64 @1, request id u32 @9, the requester's own public address @13
//   tag 2  introduction (36 B), introducer to requester and target:
//          the other side's node id u64 @1, its address @9, punch time u64 @28 (wall-clock
//          milliseconds since the Unix epoch)
//   tag 3  punch confirmation (21 B), the side that heard a punch to the introducer, which relays
//          it: origin node id u64 @1 (the side that heard), destination node id u64 @9 (the side
//          it heard), reserved u32 @17 (0)
//   tag 4  refusal (14 B), introducer to requester: target node id u64 @1, request id u32 @9,
//          reason u8 @13 (1 over rate, 2 target without announced address, 3 no session with the
//          target, 4 requester relayed or its address not where it is seen from). A reason
//          outside 1..4 reads as 255.
//
// Pure.

#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/codec/fixed_be.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace qel::mesh {

enum class TraversalTag : uint8_t { PunchRequest = 1, Introduction = 2, Confirmation = 3, Refusal = 4 };

namespace PunchRequestLayout {
inline constexpr wire::FixedInt<uint8_t> tag{0};
inline constexpr wire::FixedBeInt<uint64_t> target{tag.end()};
inline constexpr wire::FixedBeInt<uint32_t> request_id{target.end()};
inline constexpr size_t kAddrAt = request_id.end();
inline constexpr size_t kLen = kAddrAt + kWireSocketAddrLen;
static_assert(kLen == 32);
}  // namespace PunchRequestLayout

namespace IntroductionLayout {
inline constexpr wire::FixedInt<uint8_t> tag{0};
inline constexpr wire::FixedBeInt<uint64_t> peer{tag.end()};
inline constexpr size_t kAddrAt = peer.end();
inline constexpr wire::FixedBeInt<uint64_t> punch_time_ms{kAddrAt + kWireSocketAddrLen};
inline constexpr size_t kLen = punch_time_ms.end();
static_assert(kLen == 36);
}  // namespace IntroductionLayout

namespace ConfirmationLayout {
inline constexpr wire::FixedInt<uint8_t> tag{0};
inline constexpr wire::FixedBeInt<uint64_t> origin{tag.end()};
inline constexpr wire::FixedBeInt<uint64_t> destination{origin.end()};
inline constexpr wire::FixedBeInt<uint32_t> reserved{destination.end()};
inline constexpr size_t kLen = reserved.end();
static_assert(kLen == 21);
}  // namespace ConfirmationLayout

namespace RefusalLayout {
inline constexpr wire::FixedInt<uint8_t> tag{0};
inline constexpr wire::FixedBeInt<uint64_t> target{tag.end()};
inline constexpr wire::FixedBeInt<uint32_t> request_id{target.end()};
inline constexpr wire::FixedInt<uint8_t> reason{request_id.end()};
inline constexpr size_t kLen = reason.end();
static_assert(kLen == 14);
}  // namespace RefusalLayout

// Why an introducer refused a punch request.
enum class RefusalReason : uint8_t {
  OverRate = 1,
  NoAnnouncedAddr = 2,
  NoTargetSession = 3,
  AddressMismatch = 4,
  Unknown = 255,  // any other code, as received
};
// The reason a received code stands for: 255 outside 1..4.
RefusalReason refusal_reason_of(uint8_t code) noexcept;

struct PunchRequest {
  uint64_t target = 0;
  uint32_t request_id = 0;
  wire::SocketAddr public_addr;
  friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};

struct Introduction {
  uint64_t peer = 0;  // the other side
  wire::SocketAddr addr;
  uint64_t punch_time_ms = 0;
  friend bool operator==(const Introduction&, const Introduction&) = default;
};

struct PunchConfirmation {
  uint64_t origin = 0;
  uint64_t destination = 0;
  uint32_t reserved = 0;
  friend bool operator==(const PunchConfirmation&, const PunchConfirmation&) = default;
};

struct PunchRefusal {
  uint64_t target = 0;
  uint32_t request_id = 0;
  RefusalReason reason = RefusalReason::Unknown;
  friend bool operator==(const PunchRefusal&, const PunchRefusal&) = default;
};

using TraversalMessage = std::variant<PunchRequest, Introduction, PunchConfirmation, PunchRefusal>;

enum class TraversalDecodeError : uint8_t {
  Empty,       // "empty traversal message"
  UnknownTag,  // "unknown traversal tag"
  BadLength,   // "traversal message of the wrong length"
  BadAddress,  // "traversal address of an unknown family"
};
std::string_view traversal_decode_error_text(TraversalDecodeError e) noexcept;

Result<TraversalMessage, TraversalDecodeError> decode_traversal_message(std::span<const uint8_t> event);
// The message's bytes; a refusal's reason is written as its code (255 for Unknown).
wire::SharedBytes encode_traversal_message(const TraversalMessage& message);

}  // namespace qel::mesh

template <>
struct fmt::formatter<qel::mesh::TraversalDecodeError> : fmt::formatter<std::string_view> {
  auto format(qel::mesh::TraversalDecodeError e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qel::mesh::traversal_decode_error_text(e), ctx);
  }
};
