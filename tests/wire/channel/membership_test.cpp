/*
 * Pins the byte layout of membership messages through encode and decode round trips. Each message
 * starts with a tag byte (0 subscribe, 1 unsubscribe, 2 ack) and the request id as eight
 * little-endian bytes. Subscribe and unsubscribe follow with a one-byte name length and the name.
 * Subscribe may add a two-byte little-endian token length with the token, then a one-byte group
 * length with the group. An ack ends with an accepted byte and a reason byte. Further tests cover
 * accepted short forms, refused malformed input, every truncation of one message, the zero-copy
 * view decoder, and the limits encode refuses.
 */
#include "wire/src/channel/membership.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using Msg = MembershipMessage;

// Every byte of this id is distinct, so the little-endian order in kIdLe is visible: the low byte
// 0x08 comes first.
constexpr uint64_t kId = 0x0102030405060708;
const Bytes kIdLe = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

// Test names are meant to be valid; value() aborts if one is not.
ChannelName name(std::string_view s) { return validate_channel_name(s).value(); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed encode is reported, and empty bytes are returned so the comparison that follows fails
// instead of aborting.
Bytes encode(const Msg& m) {
  auto r = m.encode();
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value() : Bytes{};
}

struct Vector {
  const char* what;
  Msg message;
  Bytes bytes;
};

std::vector<Vector> vectors() {
  // In the first row, the empty token still gets its two-byte length 0x00 0x00, but no group byte
  // is written for an absent group. The group length counts bytes: "gé" is 0x03. An accepted ack
  // writes reason 0x00.
  return {
      {"subscribe, no token, no group", Msg{Msg::Subscribe{kId, name("a/b"), {}, std::nullopt}},
       cat({{0x00}, kIdLe, {0x03}, text("a/b"), {0x00, 0x00}})},
      {"subscribe with token and group",
       Msg{Msg::Subscribe{kId, name("a/b"), {0xAA, 0xBB, 0xCC}, std::string("workers")}},
       cat({{0x00}, kIdLe, {0x03}, text("a/b"), {0x03, 0x00, 0xAA, 0xBB, 0xCC, 0x07}, text("workers")})},
      {"subscribe with group only", Msg{Msg::Subscribe{7, name("x"), {}, std::string("g\xC3\xA9")}},
       cat({{0x00, 7, 0, 0, 0, 0, 0, 0, 0, 0x01}, text("x"), {0x00, 0x00, 0x03}, text("g\xC3\xA9")})},
      {"unsubscribe", Msg{Msg::Unsubscribe{kId, name("sensors/temp-1")}},
       cat({{0x01}, kIdLe, {0x0E}, text("sensors/temp-1")})},
      {"ack accepted", Msg{Msg::Ack{kId, true, std::nullopt}}, cat({{0x02}, kIdLe, {0x01, 0x00}})},
      {"ack rate limited", Msg{Msg::Ack{kId, false, MembershipRejectReason::RateLimited}},
       cat({{0x02}, kIdLe, {0x00, 0x03}})},
      {"ack identity not established", Msg{Msg::Ack{~uint64_t{0}, false, MembershipRejectReason::IdentityNotEstablished}},
       cat({{0x02}, Bytes(8, 0xFF), {0x00, 0x05}})},
  };
}

// Each vector is checked in both directions, so any layout change must update the bytes here.
TEST(Membership, EncodesByteExactAndDecodesBack) {
  for (const auto& v : vectors()) {
    EXPECT_EQ(encode(v.message), v.bytes) << v.what;
    const auto decoded = Msg::decode(v.bytes);
    ASSERT_TRUE(decoded.has_value()) << v.what;
    EXPECT_EQ(*decoded, v.message) << v.what;
  }
}

// These numbers are the reason bytes on the wire; the ack vectors show 0x03 and 0x05.
TEST(Membership, ReasonBytesMatchTheirNumbers) {
  EXPECT_EQ(static_cast<int>(MembershipRejectReason::Unauthorized), 1);
  EXPECT_EQ(static_cast<int>(MembershipRejectReason::UnknownChannel), 2);
  EXPECT_EQ(static_cast<int>(MembershipRejectReason::RateLimited), 3);
  EXPECT_EQ(static_cast<int>(MembershipRejectReason::TooManyChannels), 4);
  EXPECT_EQ(static_cast<int>(MembershipRejectReason::IdentityNotEstablished), 5);
}

TEST(Membership, RoundTripsTheLongestFields) {
  const Msg m{Msg::Subscribe{0, name(std::string(255, 'z')), Bytes(kMaxMembershipTokenLen, 0x5A), std::string(255, 'g')}};
  const Bytes bytes = encode(m);
  // 10 bytes for the tag, id and name length, 255 name bytes, 2 + 65535 for the token, and 1 + 255
  // for the group: 66058 in all.
  EXPECT_EQ(bytes.size(), 10u + 255 + 2 + 65535 + 1 + 255);
  EXPECT_EQ(Msg::decode(bytes), m);
}

struct Decoded {
  const char* what;
  Bytes bytes;
  Msg expected;
};

// A subscribe may stop after the name or after the token, and a zero group length decodes as no
// group. A refusal with an unknown reason reads as no reason. An acceptance may still carry a
// known reason.
TEST(Membership, DecodesTheShortAndLenientForms) {
  const std::vector<Decoded> table = {
      {"subscribe ending after the name", cat({{0x00}, kIdLe, {0x01}, text("a")}),
       Msg{Msg::Subscribe{kId, name("a"), {}, std::nullopt}}},
      {"subscribe ending after the token", cat({{0x00}, kIdLe, {0x01}, text("a"), {0x01, 0x00, 0x09}}),
       Msg{Msg::Subscribe{kId, name("a"), {0x09}, std::nullopt}}},
      {"zero group length means no group", cat({{0x00}, kIdLe, {0x01}, text("a"), {0x00, 0x00, 0x00}}),
       Msg{Msg::Subscribe{kId, name("a"), {}, std::nullopt}}},
      {"refusal with an unknown reason reads as no reason", cat({{0x02}, kIdLe, {0x00, 0x06}}),
       Msg{Msg::Ack{kId, false, std::nullopt}}},
      {"refusal with reason 255", cat({{0x02}, kIdLe, {0x00, 0xFF}}), Msg{Msg::Ack{kId, false, std::nullopt}}},
      {"acceptance may carry a known reason", cat({{0x02}, kIdLe, {0x01, 0x02}}),
       Msg{Msg::Ack{kId, true, MembershipRejectReason::UnknownChannel}}},
  };
  for (const auto& d : table) {
    const auto decoded = Msg::decode(d.bytes);
    ASSERT_TRUE(decoded.has_value()) << d.what;
    EXPECT_EQ(*decoded, d.expected) << d.what;
  }
}

struct Malformed {
  const char* what;
  Bytes bytes;
};

TEST(Membership, RefusesMalformedEvents) {
  const Bytes sub_a = cat({{0x00}, kIdLe, {0x01}, text("a")});
  // The rows pin the length rules. Every message needs at least 10 bytes, and a zero name length
  // is refused. An unsubscribe must end at its name. One stray byte after a subscribe's name is
  // neither complete nor a token length. An ack is exactly 11 bytes with an accepted byte of 0 or
  // 1. An accepted ack with unknown reason 6 is refused, unlike the refusal with reason 6 above.
  // In "token length high byte runs past", the bytes 0x00 0x01 read as 256. Names must pass
  // channel-name validation, and groups must be UTF-8 without surrogates.
  const std::vector<Malformed> table = {
      {"empty event", {}},
      {"unknown tag 3", cat({{0x03}, kIdLe, {0x01}, text("a")})},
      {"unknown tag 255", cat({{0xFF}, kIdLe, {0x00, 0x00}})},
      {"subscribe shorter than 10 bytes", cat({{0x00}, kIdLe})},
      {"unsubscribe shorter than 10 bytes", {0x01, 0x00}},
      {"name length 0", cat({{0x00}, kIdLe, {0x00}})},
      {"unsubscribe with name length 0", cat({{0x01}, kIdLe, {0x00}})},
      {"name runs past the end", cat({{0x00}, kIdLe, {0x05}, text("abc")})},
      {"unsubscribe name runs past the end", cat({{0x01}, kIdLe, {0xFF}, text("abc")})},
      {"name not UTF-8", cat({{0x00}, kIdLe, {0x02, 0xC3, 0x28}})},
      {"name with uppercase", cat({{0x00}, kIdLe, {0x01}, text("A")})},
      {"name with reserved segment", cat({{0x01}, kIdLe, {0x04}, text("a/..")})},
      {"unsubscribe with a byte after the name", cat({{0x01}, kIdLe, {0x01}, text("a"), {0x00}})},
      {"subscribe with one byte after the name", cat({sub_a, {0x00}})},
      {"token runs past the end", cat({sub_a, {0x05, 0x00, 1, 2, 3}})},
      {"token length high byte runs past", cat({sub_a, {0x00, 0x01, 1, 2, 3}})},
      {"group runs past the end", cat({sub_a, {0x00, 0x00, 0x05}, text("abc")})},
      {"group not UTF-8", cat({sub_a, {0x00, 0x00, 0x02, 0xED, 0xA0}})},
      {"group with a surrogate", cat({sub_a, {0x00, 0x00, 0x03, 0xED, 0xA0, 0x80}})},
      {"bytes after the group", cat({sub_a, {0x00, 0x00, 0x01}, text("gx")})},
      {"bytes after a zero group length", cat({sub_a, {0x00, 0x00, 0x00, 0x00}})},
      {"ack of 10 bytes", cat({{0x02}, kIdLe, {0x01}})},
      {"ack of 12 bytes", cat({{0x02}, kIdLe, {0x00, 0x03, 0x00}})},
      {"ack with accepted 2", cat({{0x02}, kIdLe, {0x02, 0x00}})},
      {"accepted ack with reason 6", cat({{0x02}, kIdLe, {0x01, 0x06}})},
  };
  for (const auto& m : table) EXPECT_FALSE(Msg::decode(m.bytes).has_value()) << m.what;
}

// A view points into the event: nothing is copied until the message is taken out of it.
TEST(Membership, ViewPointsIntoTheEvent) {
  const Bytes bytes = encode(Msg{Msg::Subscribe{kId, name("ab/cd"), {1, 2, 3, 4}, std::string("grp")}});
  // decode_view returns spans and views into bytes, so bytes must outlive v.
  const auto v = Msg::decode_view(bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tag, MembershipView::Tag::Subscribe);
  EXPECT_EQ(v->request_id, kId);
  EXPECT_EQ(v->channel, "ab/cd");
  // The name starts at offset 10: the tag, eight id bytes and the name length byte come first.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(v->channel.data()), bytes.data() + 10);
  // The token starts at 17: 10 plus the five name bytes plus the two token-length bytes.
  EXPECT_EQ(v->token.data(), bytes.data() + 17);
  EXPECT_EQ(v->token.size(), 4u);
  EXPECT_EQ(v->queue_group, "grp");
  // from_view copies into an owned message equal to what decode produces.
  EXPECT_EQ(Msg::from_view(*v), *Msg::decode(bytes));

  const auto ack = Msg::decode_view(cat({{0x02}, kIdLe, {0x00, 0x04}}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tag, MembershipView::Tag::Ack);
  EXPECT_FALSE(ack->accepted);
  // Reason byte 0x04 reads as TooManyChannels on a refused ack.
  EXPECT_EQ(ack->reason, MembershipRejectReason::TooManyChannels);
}

// Every cut of a full Subscribe fails except at the three legal ends: after the name, after the
// token, after the group.
TEST(Membership, TruncationsDecodeOnlyAtFieldEnds) {
  const Msg full{Msg::Subscribe{kId, name("ab/cd"), {1, 2, 3, 4}, std::string("grp")}};
  const Bytes bytes = encode(full);
  // For "ab/cd" the name ends at byte 15 and the four-byte token at 21. The full message is 25
  // bytes, with the group length and "grp" after the token.
  const size_t after_name = 10 + 5, after_token = after_name + 2 + 4;
  // len runs up to the full size inclusive, so both the empty prefix and the whole message are
  // tried.
  for (size_t len = 0; len <= bytes.size(); ++len) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    const bool legal = len == after_name || len == after_token || len == bytes.size();
    EXPECT_EQ(Msg::decode(prefix).has_value(), legal) << "length " << len;
  }
}

TEST(Membership, EncodeRefusesWhatItCannotCarryWhole) {
  const auto group_of = [](std::string g) { return Msg{Msg::Subscribe{1, name("a"), {}, std::move(g)}}; };

  const auto too_long = group_of(std::string(300, 'g')).encode();
  ASSERT_FALSE(too_long.ok());
  // The error carries the offending length, 300, along with its kind.
  EXPECT_EQ(too_long.error(), (MembershipEncodeError{MembershipEncodeError::Kind::QueueGroupTooLong, 300}));
  EXPECT_EQ(too_long.error().text(), "queue group name too long: 300 bytes (max 255)");

  // 255 bytes ending in a two-byte character fits; one more byte would not.
  EXPECT_TRUE(group_of(std::string(253, 'g') + "\xC3\xA9").encode().ok());
  // 253 ASCII bytes plus the two-byte é make exactly 255 bytes and encode; with 254 the total is
  // 256 and fails. The limit counts bytes, not characters.
  EXPECT_FALSE(group_of(std::string(254, 'g') + "\xC3\xA9").encode().ok());

  // 0xFF never appears in UTF-8, so this short group is refused for its encoding alone.
  const auto not_utf8 = group_of("g\xFF").encode();
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind, MembershipEncodeError::Kind::QueueGroupNotUtf8);
  EXPECT_EQ(not_utf8.error().text(), "queue group name is not valid UTF-8");

  // One byte over the limit, 65536 cannot be written in the two-byte token length.
  const auto token = Msg{Msg::Subscribe{1, name("a"), Bytes(kMaxMembershipTokenLen + 1, 0), std::nullopt}}.encode();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), (MembershipEncodeError{MembershipEncodeError::Kind::TokenTooLong, 65536}));
  EXPECT_EQ(token.error().text(), "permission token too long: 65536 bytes (max 65535)");
}

// An empty string group writes a zero length byte, which decodes as no group. An empty group
// therefore does not round-trip as itself.
TEST(Membership, EmptyGroupIsWrittenAsZeroAndReadAsNone) {
  const Bytes bytes = encode(Msg{Msg::Subscribe{kId, name("a"), {}, std::string()}});
  EXPECT_EQ(bytes, cat({{0x00}, kIdLe, {0x01}, text("a"), {0x00, 0x00, 0x00}}));
  EXPECT_EQ(Msg::decode(bytes), (Msg{Msg::Subscribe{kId, name("a"), {}, std::nullopt}}));
}

}  // namespace
}  // namespace qel::wire
