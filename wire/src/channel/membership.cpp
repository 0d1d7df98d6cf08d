/*
 * Encodes and decodes membership events. FixedInt descriptors give each field's byte offset, each
 * one chained from the previous field's end. encode checks a Subscribe's limits before it writes
 * anything, then appends the head, the name, the token and the optional group. decode_view checks
 * every length against the bytes left and returns views into the event. from_view copies a view
 * out, and decode is decode_view followed by from_view.
 */
#include "wire/src/channel/membership.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qel::wire {
namespace {

constexpr uint8_t kTagSubscribe = 0;
constexpr uint8_t kTagUnsubscribe = 1;
constexpr uint8_t kTagAck = 2;
// The highest reason byte that maps to a MembershipRejectReason.
constexpr uint8_t kMaxReason = 5;

// Every message starts with the tag and the request id.
namespace head_field {
constexpr FixedInt<uint8_t> tag{0};
// The request id starts at offset 1, so the head takes 9 bytes.
constexpr FixedInt<uint64_t> request_id{tag.end()};
}  // namespace head_field
namespace ack_field {
constexpr FixedInt<uint8_t> accepted{head_field::request_id.end()};
constexpr FixedInt<uint8_t> reason{accepted.end()};
// 9 bytes of head, then accepted and reason: an Ack is always 11 bytes.
constexpr size_t kLen = reason.end();
}  // namespace ack_field
// Subscribe and Unsubscribe: the channel name's length, then the name.
namespace named_field {
constexpr FixedInt<uint8_t> name_len{head_field::request_id.end()};
// The name length byte sits at offset 9, so the name starts at offset 10.
constexpr size_t kNameAt = name_len.end();
}  // namespace named_field
// After the name, relative to its end.
constexpr FixedInt<uint16_t> kTokenLenField{0};

void put_head(std::vector<uint8_t>& out, uint8_t tag, uint64_t request_id) {
  out.push_back(tag);
  append_le<uint64_t>(out, request_id);
}

void put_name(std::vector<uint8_t>& out, const ChannelName& name) {
  // A ChannelName is at most 255 bytes, so its length fits one byte.
  out.push_back(static_cast<uint8_t>(name.size()));
  const auto bytes = name.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string MembershipEncodeError::text() const {
  switch (kind) {
    case Kind::QueueGroupTooLong:
      return fmt::format("queue group name too long: {} bytes (max {})", size, kMaxQueueGroupLen);
    case Kind::QueueGroupNotUtf8: return "queue group name is not valid UTF-8";
    case Kind::TokenTooLong: return fmt::format("permission token too long: {} bytes (max {})", size, kMaxMembershipTokenLen);
  }
  return "unknown membership encode error";
}

Result<std::vector<uint8_t>, MembershipEncodeError> MembershipMessage::encode() const {
  std::vector<uint8_t> out;
  if (const auto* s = std::get_if<Subscribe>(&body)) {
    // The token is checked first, so a Subscribe that breaks several limits reports TokenTooLong.
    if (s->token.size() > kMaxMembershipTokenLen) {
      return Err{MembershipEncodeError{MembershipEncodeError::Kind::TokenTooLong, s->token.size()}};
    }
    if (s->queue_group) {
      if (s->queue_group->size() > kMaxQueueGroupLen) {
        return Err{MembershipEncodeError{MembershipEncodeError::Kind::QueueGroupTooLong, s->queue_group->size()}};
      }
      if (!is_valid_utf8(*s->queue_group)) {
        return Err{MembershipEncodeError{MembershipEncodeError::Kind::QueueGroupNotUtf8, s->queue_group->size()}};
      }
    }
    // Reserves the 10-byte head and name length, the name, the 2-byte token length, the token, and
    // one length byte plus the group.
    out.reserve(named_field::kNameAt + s->channel.size() + kTokenLenField.size + s->token.size() + 1 +
                (s->queue_group ? s->queue_group->size() : 0));
    put_head(out, kTagSubscribe, s->request_id);
    put_name(out, s->channel);
    // The token length is always written, even for an empty token, and the check above guarantees
    // it fits 16 bits.
    append_le<uint16_t>(out, static_cast<uint16_t>(s->token.size()));
    out.insert(out.end(), s->token.begin(), s->token.end());
    if (s->queue_group) {
      out.push_back(static_cast<uint8_t>(s->queue_group->size()));
      out.insert(out.end(), s->queue_group->begin(), s->queue_group->end());
    }
  } else if (const auto* u = std::get_if<Unsubscribe>(&body)) {
    out.reserve(named_field::kNameAt + u->channel.size());
    put_head(out, kTagUnsubscribe, u->request_id);
    put_name(out, u->channel);
  } else {
    const auto& a = std::get<Ack>(body);
    out.reserve(ack_field::kLen);
    put_head(out, kTagAck, a.request_id);
    out.push_back(a.accepted ? 1 : 0);
    // No reason is written as 0, which decode reads back as no reason.
    out.push_back(a.reason ? static_cast<uint8_t>(*a.reason) : 0);
  }
  return out;
}

std::optional<MembershipView> MembershipMessage::decode_view(std::span<const uint8_t> event) {
  // The tag is read only after the event is known to hold at least one byte.
  if (event.empty()) return std::nullopt;
  const uint8_t* p = event.data();
  const uint8_t tag = head_field::tag.load(p);
  MembershipView v;

  if (tag == kTagAck) {
    // An Ack must be exactly 11 bytes; a shorter or longer event is rejected.
    if (event.size() != ack_field::kLen) return std::nullopt;
    const uint8_t accepted = ack_field::accepted.load(p);
    const uint8_t reason = ack_field::reason.load(p);
    if (accepted > 1) return std::nullopt;
    v.tag = MembershipView::Tag::Ack;
    v.request_id = head_field::request_id.load(p);
    v.accepted = accepted == 1;
    // A reason byte above 5 is tolerated only on a refused Ack, where it leaves the reason empty;
    // on an accepted Ack it makes the event malformed.
    if (reason > kMaxReason) {
      if (v.accepted) return std::nullopt;
    } else if (reason != 0) {
      v.reason = static_cast<MembershipRejectReason>(reason);
    }
    return v;
  }
  if (tag != kTagSubscribe && tag != kTagUnsubscribe) return std::nullopt;

  // At least 10 bytes are needed before the name length can be read.
  if (event.size() < named_field::kNameAt) return std::nullopt;
  v.tag = tag == kTagSubscribe ? MembershipView::Tag::Subscribe : MembershipView::Tag::Unsubscribe;
  v.request_id = head_field::request_id.load(p);
  const size_t name_len = named_field::name_len.load(p);
  // The subtraction cannot wrap, because size ≥ 10 was checked. For example, a 12-byte event
  // declaring a 3-byte name is rejected, since only 2 bytes remain.
  if (name_len == 0 || event.size() - named_field::kNameAt < name_len) return std::nullopt;
  v.channel = as_text(event.subspan(named_field::kNameAt, name_len));
  // Rejecting invalid names here is what lets from_view call value() on the channel of a view that
  // decode_view returned.
  if (!is_valid_channel_name(v.channel)) return std::nullopt;
  auto rest = event.subspan(named_field::kNameAt + name_len);

  if (tag == kTagUnsubscribe) {
    // An Unsubscribe ends right at its name; any trailing byte rejects it.
    if (!rest.empty()) return std::nullopt;
    return v;
  }

  if (rest.empty()) return v;
  // Two bytes are needed for the little-endian token length.
  if (rest.size() < kTokenLenField.end()) return std::nullopt;
  const size_t token_len = kTokenLenField.load(rest.data());
  rest = rest.subspan(kTokenLenField.end());
  if (rest.size() < token_len) return std::nullopt;
  v.token = rest.first(token_len);
  rest = rest.subspan(token_len);
  if (rest.empty()) return v;

  const size_t group_len = rest[0];
  rest = rest.subspan(1);
  // The group length byte must account for every remaining byte. For example, length 3 with 4
  // bytes left is rejected.
  if (rest.size() != group_len) return std::nullopt;  // runs past the end, or bytes after it
  // A zero group length decodes to no group, so an empty queue group does not survive a round
  // trip.
  if (group_len > 0) {
    const std::string_view group = as_text(rest);
    if (!is_valid_utf8(group)) return std::nullopt;
    v.queue_group = group;
  }
  return v;
}

MembershipMessage MembershipMessage::from_view(const MembershipView& v) {
  switch (v.tag) {
    case MembershipView::Tag::Ack: return MembershipMessage{Ack{v.request_id, v.accepted, v.reason}};
    case MembershipView::Tag::Unsubscribe:
      // value() holds for views from decode_view, which already checked the name.
      return MembershipMessage{Unsubscribe{v.request_id, validate_channel_name(v.channel).value()}};
    case MembershipView::Tag::Subscribe: break;
  }
  // The token and group are copied out of the event, so the message outlives the event's bytes.
  Subscribe sub{v.request_id, validate_channel_name(v.channel).value(), {v.token.begin(), v.token.end()}, std::nullopt};
  if (v.queue_group) sub.queue_group = std::string(*v.queue_group);
  return MembershipMessage{std::move(sub)};
}

std::optional<MembershipMessage> MembershipMessage::decode(std::span<const uint8_t> event) {
  auto view = decode_view(event);
  if (!view) return std::nullopt;
  return from_view(*view);
}

}  // namespace qel::wire
