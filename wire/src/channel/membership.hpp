#pragma once
// Channel membership messages: Subscribe, Unsubscribe and Ack, one per event of the membership
// subprotocol. Integers are little-endian.
//
//   Subscribe    [0][request id u64][name len u8][name][token len u16][token][group len u8][group]
//                The token length and everything after it may be absent (no token, no group);
//                the group length and group may be absent (no group); a group length of 0 also
//                means no group.
//   Unsubscribe  [1][request id u64][name len u8][name]
//   Ack          [2][request id u64][accepted u8][reason u8]
//
// `decode` reads untrusted bytes: it returns nothing for any malformed event, never reads past
// the input and never aborts.

#include "wire/src/channel/name.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::wire {

inline constexpr size_t kMaxQueueGroupLen = 255;
inline constexpr size_t kMaxMembershipTokenLen = 0xFFFF;

// Why a subscription was refused; the numbers are the reason byte of an Ack.
enum class MembershipRejectReason : uint8_t {
  Unauthorized = 1,
  UnknownChannel = 2,
  RateLimited = 3,
  TooManyChannels = 4,
  IdentityNotEstablished = 5,
};

struct MembershipEncodeError {
  enum class Kind : uint8_t {
    QueueGroupTooLong,  // `size` holds the group name's length in bytes
    QueueGroupNotUtf8,
    TokenTooLong,  // `size` holds the token's length in bytes
  };

  Kind kind = Kind::QueueGroupTooLong;
  size_t size = 0;

  std::string text() const;
  friend bool operator==(const MembershipEncodeError&, const MembershipEncodeError&) = default;
};

// One decoded event whose name, token and queue group still point into the event's bytes, so a
// receiver can look at the request before copying any of it. Valid while the event's bytes are.
struct MembershipView {
  enum class Tag : uint8_t { Subscribe = 0, Unsubscribe = 1, Ack = 2 };

  Tag tag = Tag::Subscribe;
  uint64_t request_id = 0;
  std::string_view channel;                      // Subscribe and Unsubscribe: a valid channel name
  std::span<const uint8_t> token;                // Subscribe: empty = none
  std::optional<std::string_view> queue_group;   // Subscribe: UTF-8, 1 to 255 bytes
  bool accepted = false;                         // Ack
  std::optional<MembershipRejectReason> reason;  // Ack
};

struct MembershipMessage {
  struct Subscribe {
    uint64_t request_id = 0;
    ChannelName channel;
    std::vector<uint8_t> token;               // an encoded permission-token chain; empty = none
    std::optional<std::string> queue_group;  // UTF-8, at most 255 bytes
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };
  struct Unsubscribe {
    uint64_t request_id = 0;
    ChannelName channel;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
  };
  struct Ack {
    uint64_t request_id = 0;  // the request's id, echoed
    bool accepted = false;
    std::optional<MembershipRejectReason> reason;
    friend bool operator==(const Ack&, const Ack&) = default;
  };

  std::variant<Subscribe, Unsubscribe, Ack> body;

  // The event bytes. Fails only for a Subscribe whose queue group is longer than 255 bytes or not
  // UTF-8, or whose token is longer than 65535 bytes: nothing is cut to fit.
  Result<std::vector<uint8_t>, MembershipEncodeError> encode() const;

  // One event; nothing when it is malformed.
  static std::optional<MembershipMessage> decode(std::span<const uint8_t> event);
  // The same checks, copying nothing.
  static std::optional<MembershipView> decode_view(std::span<const uint8_t> event);
  // The message a view holds, copied out.
  static MembershipMessage from_view(const MembershipView& view);

  friend bool operator==(const MembershipMessage&, const MembershipMessage&) = default;
};

}  // namespace qel::wire
