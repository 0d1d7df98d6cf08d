/*
 * Checks the replication wire format byte by byte against layouts built by hand from little-endian
 * fields: heartbeat, plain and checked sync requests, responses, refusals and response parts. It
 * pins digest terms to fixed values and shows a response too big for one frame cut by
 * ResponseParts into parts that ResponseAssembler joins back in any order. It also covers the
 * assembler's bounds, truncation errors with their needed and available lengths, refusal text cut
 * at a character boundary, and which frames parse_replication_event accepts. Every frame starts
 * with the bytes 0x00 0x0E and a type byte, then the 32-byte channel id.
 */
#include "src/adapter/qel/redex/prefix_digest.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/response_assembler.hpp"
#include "tests/redex/redex_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using K = ReplicationParseError::Kind;

// Derived from the name, so every frame here carries the same 32-byte channel id.
const wire::ChannelId kChan = wire::channel_id_for("events/codec");

Bytes channel_bytes() { return Bytes(kChan.bytes().begin(), kChan.bytes().end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Little-endian bytes of v, low byte first, sized to T; the frames' integer fields are laid out
// this way.
template <typename T>
Bytes le(T v) {
  Bytes out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}

TEST(ReplicationCodec, FramesMatchTheLayoutByteForByte) {
  // Heartbeat, type 34: the first u64, then the role byte, then the second u64, 52 bytes in all.
  const Bytes head_hb = cat({{0x00, 0x0E, 34}, channel_bytes()});
  EXPECT_EQ(encode_heartbeat({kChan, 0x0102030405060708, 0x1112131415161718, 1}),
            cat({head_hb, le<uint64_t>(0x0102030405060708), {1}, le<uint64_t>(0x1112131415161718)}));

  // The checked request (36): the plain request's 56 bytes, then the digest's range start and the
  // digest.
  EXPECT_EQ(encode_sync_request({kChan, 7, 0xAABBCCDD00112233, 262'144, 2, true, 3, 0x0123456789ABCDEF}),
            cat({{0x00, 0x0E, 36}, channel_bytes(), le<uint64_t>(7), le<uint32_t>(262'144),
                 le<uint64_t>(0xAABBCCDD00112233), {2}, le<uint64_t>(3), le<uint64_t>(0x0123456789ABCDEF)}));
  // Wire order differs from initializer order: the fourth initializer's 4 bytes sit between the
  // second's and third's u64s, then comes the class byte. The all-zero digest fields are still
  // sent, since type 36 rather than the values marks a checked request.
  EXPECT_EQ(encode_sync_request({kChan, 0, 5, 100, 0, true, 0, 0}),
            cat({{0x00, 0x0E, 36}, channel_bytes(), le<uint64_t>(0), le<uint32_t>(100), le<uint64_t>(5), {0},
                 le<uint64_t>(0), le<uint64_t>(0)}));
  // The plain form every node speaks: its digest fields are not sent.
  EXPECT_EQ(encode_sync_request({kChan, 7, 0xAABBCCDD00112233, 262'144, 2, false, 3, 9}),
            cat({{0x00, 0x0E, 32}, channel_bytes(), le<uint64_t>(7), le<uint32_t>(262'144),
                 le<uint64_t>(0xAABBCCDD00112233), {2}}));

  // Response, type 33: three u64 fields in struct order, the u32 entry count, then each entry as a
  // u64 seq, a u32 length and the payload. An empty payload is just its 12-byte head.
  SyncResponse resp{{{5, test::payload("ab")}, {6, test::payload("")}}, kChan, 5, 3, 99};
  EXPECT_EQ(encode_sync_response(resp),
            cat({{0x00, 0x0E, 33}, channel_bytes(), le<uint64_t>(5), le<uint64_t>(3), le<uint64_t>(99),
                 le<uint32_t>(2), le<uint64_t>(5), le<uint32_t>(2), {'a', 'b'}, le<uint64_t>(6), le<uint32_t>(0)}));

  // Refusal, type 35: the reason byte follows the first u64 (2 here, 7 for Diverged), then two
  // u64s and the text behind a u16 length. Empty text leaves only the length.
  EXPECT_EQ(encode_sync_refusal({"no", kChan, 9, 4, 12, RefusalReason::OutOfRange}),
            cat({{0x00, 0x0E, 35}, channel_bytes(), le<uint64_t>(9), {2}, le<uint64_t>(4), le<uint64_t>(12),
                 le<uint16_t>(2), {'n', 'o'}}));
  EXPECT_EQ(encode_sync_refusal({"", kChan, 9, 8, 12, RefusalReason::Diverged}),
            cat({{0x00, 0x0E, 35}, channel_bytes(), le<uint64_t>(9), {7}, le<uint64_t>(8), le<uint64_t>(12),
                 le<uint16_t>(0)}));
}

// The digest terms against XXH3-64 as `xxhsum -H3` computes it: of the sequence and the payload's
// hash, each u64 little-endian.
TEST(ReplicationCodec, DigestTermsMatchFixedVectors) {
  // Fixed expected values, so a change to the hashing or to the byte order of the terms breaks
  // them.
  EXPECT_EQ(digest_term(42, 0x0123456789ABCDEF), 0x8597C534B4A5C0E9u);
  // XXH3-64 of "marker" is 0xFF50817D60986AF6.
  EXPECT_EQ(digest_term_of(7, test::payload("marker").span()), 0x9F002E8614F2BFC0u);
  // digest_term_of hashes the payload and then equals digest_term applied to that hash.
  EXPECT_EQ(digest_term_of(7, test::payload("marker").span()), digest_term(7, 0xFF50817D60986AF6));
}

// Every part of `response` cut at `max_frame`, in order.
std::vector<Bytes> parts_of(const SyncResponse& response, size_t max_frame) {
  // Each part is encoded by index; count() says how many exist.
  const ResponseParts cut(response, max_frame);
  std::vector<Bytes> out;
  for (size_t i = 0; i < cut.count(); ++i) out.push_back(cut.part(i));
  return out;
}

TEST(ReplicationCodec, AResponseLargerThanAFrameIsCutIntoPartsThatJoinAgain) {
  const SyncResponse response{{{5, test::payload(std::string(150, 'p'))}}, kChan, 5, 1, 99};
  const Bytes whole = encode_sync_response(response);
  // 63-byte response head, 12-byte entry head and 150 payload bytes: 225 in all.
  ASSERT_EQ(whole.size(), 63u + 12 + 150);
  // Frames of 155 bytes: slices of 100 bytes after the 55-byte head.
  const auto parts = parts_of(response, 155);
  // Each 155-byte frame keeps 55 bytes for its own head, leaving 100 bytes of the response per
  // part: 100, 100, then 25.
  ASSERT_EQ(parts.size(), 3u);
  // Part, type 37: request id, total length 225, offset 0, slice length 100, then the slice
  // itself.
  EXPECT_EQ(parts[0], cat({{0x00, 0x0E, 37}, channel_bytes(), le<uint64_t>(99), le<uint32_t>(225), le<uint32_t>(0),
                           le<uint32_t>(100), Bytes(whole.begin(), whole.begin() + 100)}));
  EXPECT_EQ(parts[2].size(), 55u + 25);

  // Holds at most 1 MiB. The predicate decides whether a sender and request id are awaited.
  ResponseAssembler joiner(1 << 20);
  const auto expect_99 = [](uint64_t from, uint64_t id) { return from == 7 && id == 99; };
  std::optional<wire::SharedBytes> joined;
  for (const auto& p : parts) {
    EXPECT_FALSE(joined.has_value());
    const auto part = parse_response_part(p);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->channel, kChan);
    auto added = joiner.add(7, *part, expect_99);
    // Every part is taken, and only the last one yields the whole buffer.
    EXPECT_TRUE(added.taken);
    joined = std::move(added.whole);
  }
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(Bytes(joined->span().begin(), joined->span().end()), whole);
  // Completing a response frees everything it held.
  EXPECT_EQ(joiner.held(), 0u);
  // Parsed from the joined buffer, the payloads are views of it, not copies.
  const auto parsed = parse_sync_response(*joined);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, *parse_sync_response(whole));
  // The first payload starts right after the 63-byte head and its 12-byte entry head in the joined
  // buffer, so parsing pointed into it rather than copying.
  EXPECT_EQ(parsed->entries[0].payload.data(), joined->data() + 63 + 12);
}

// The parts of many entries, cut where the heads and payloads fall anywhere in a slice: exactly the
// encoded response's slices.
TEST(ReplicationCodec, PartsAreTheEncodedResponseSliceBySlice) {
  SyncResponse response{{}, kChan, 40, 3, 5};
  // Payload lengths of 0, 37, … 296 bytes plus an empty SharedBytes, so entry heads and payloads
  // straddle slice edges at every frame size below.
  for (size_t i = 0; i < 9; ++i) response.entries.push_back({40 + i, test::payload(std::string(i * 37, char('a' + i)))});
  response.entries.push_back({49, wire::SharedBytes()});
  const Bytes whole = encode_sync_response(response);
  // 56 is the smallest usable frame: a 55-byte head and a one-byte slice.
  for (const size_t frame : {56u, 60u, 75u, 118u, 200u, 2000u}) {
    const ResponseParts cut(response, frame);
    EXPECT_EQ(cut.total(), whole.size());
    // This is ceiling division of the total by the slice size, frame − 55. For example, 225 bytes
    // at frame 155 give (225 + 99) / 100 = 3.
    EXPECT_EQ(cut.count(), (whole.size() + frame - 56) / (frame - 55)) << frame;
    Bytes joined;
    for (size_t i = 0; i < cut.count(); ++i) {
      const Bytes bytes = cut.part(i);
      const auto part = parse_response_part(bytes);
      ASSERT_TRUE(part.has_value());
      // Offsets run contiguously from 0, so concatenating the slices in order rebuilds the encoded
      // response.
      EXPECT_EQ(part->offset, joined.size());
      EXPECT_EQ(part->request_id, 5u);
      joined.insert(joined.end(), part->bytes.begin(), part->bytes.end());
    }
    EXPECT_EQ(joined, whole) << frame;
  }
}

TEST(ReplicationCodec, PartsOutOfOrderAreHeldAndLostOrUnexpectedOnesDropped) {
  const SyncResponse response{{{5, test::payload(std::string(150, 'p'))}}, kChan, 5, 1, 99};
  const Bytes whole = encode_sync_response(response);
  const auto parts = parts_of(response, 155);
  const auto part = [&](size_t i) { return *parse_response_part(parts[i]); };
  const auto any = [](uint64_t, uint64_t) { return true; };

  // Any order within the response joins it.
  for (const std::vector<size_t>& order : std::vector<std::vector<size_t>>{{2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {2, 0, 2, 1}}) {
    // A fresh assembler for each order; the order 2, 0, 2, 1 also repeats a part before the set
    // completes.
    ResponseAssembler joiner(1 << 20);
    std::optional<wire::SharedBytes> joined;
    for (const size_t i : order) {
      EXPECT_FALSE(joined.has_value());
      joined = joiner.add(7, part(i), any).whole;
    }
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(Bytes(joined->span().begin(), joined->span().end()), whole);
    EXPECT_EQ(joiner.held(), 0u);
  }

  // A part that never comes: the parts after it are held up to the bound, then the response goes.
  SyncResponse big{{{5, test::payload(std::string(200 * 100, 'q'))}}, kChan, 5, 1, 99};
  // 20,000 payload bytes make about 200 parts of 100 bytes, more than the assembler may hold past
  // a gap.
  const auto many = parts_of(big, 155);
  ASSERT_GT(many.size(), kMaxPartsAhead + 2);
  ResponseAssembler joiner(1 << 20);
  EXPECT_TRUE(joiner.add(7, *parse_response_part(many[0]), any).taken);
  // Part 1 never arrives, so parts 2 through kMaxPartsAhead + 1 are held alongside part 0.
  for (size_t i = 2; i < kMaxPartsAhead + 2; ++i) EXPECT_TRUE(joiner.add(7, *parse_response_part(many[i]), any).taken);
  // Part 0 plus kMaxPartsAhead parts past the gap, at 100 bytes each.
  EXPECT_EQ(joiner.held(), (kMaxPartsAhead + 1) * 100);
  // One more part past the gap exceeds the bound, so the whole response is dropped and nothing
  // stays held.
  EXPECT_FALSE(joiner.add(7, *parse_response_part(many[kMaxPartsAhead + 2]), any).taken);
  EXPECT_EQ(joiner.held(), 0u);

  // A part of a response nobody waits for, or from another sender, leaves the one being joined
  // alone; a response this node waits for replaces it.
  uint64_t waited_for = 99;
  // Captures waited_for by reference, so changing it below switches which request counts as
  // awaited.
  const auto from_7 = [&](uint64_t from, uint64_t id) { return from == 7 && id == waited_for; };
  ResponseAssembler one(1 << 20);
  EXPECT_TRUE(one.add(7, part(0), from_7).taken);
  // The same request id from sender 8 is refused without disturbing sender 7's partial response.
  EXPECT_FALSE(one.add(8, part(1), from_7).taken);
  EXPECT_TRUE(one.add(7, part(1), from_7).taken);
  // A part already held is refused as a duplicate.
  EXPECT_FALSE(one.add(7, part(1), from_7).taken);  // joined already
  EXPECT_TRUE(one.add(7, part(2), from_7).whole.has_value());
  const SyncResponse other{{{6, test::payload(std::string(150, 'o'))}}, kChan, 6, 1, 100};
  const auto others = parts_of(other, 155);
  // Part 0 of request 99 starts a new assembly, because the previous one completed.
  EXPECT_TRUE(one.add(7, part(0), from_7).taken);
  waited_for = 100;
  // Once 100 is awaited, a part of it replaces the partial response for 99.
  EXPECT_TRUE(one.add(7, *parse_response_part(others[1]), from_7).taken);  // the newer response
  EXPECT_FALSE(one.add(7, part(1), from_7).taken);                         // the older one is gone
  // Only the newer response's single 100-byte part is held.
  EXPECT_EQ(one.held(), 100u);

  // Not a request this node waits for, or larger than the limit: nothing is held.
  ResponseAssembler joiner_none(1 << 20);
  // With a predicate that awaits nothing, every part is refused.
  EXPECT_FALSE(joiner_none.add(7, part(0), [](uint64_t, uint64_t) { return false; }).taken);
  EXPECT_EQ(joiner_none.held(), 0u);
  ResponseAssembler small(200);
  // The 200-byte limit is below the response's total of 225, so even its first 100-byte part is
  // refused.
  EXPECT_FALSE(small.add(7, part(0), any).taken);
  EXPECT_EQ(small.held(), 0u);

  // The part check: a slice past the total, an empty slice, a slice past the event.
  const auto with_u32 = [](Bytes b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // Offset 201 plus the last part's 25 bytes ends at 226, past the total of 225.
  EXPECT_EQ(mesh::check_response_part(with_u32(parts[2], 47, 201)).error(), (ReplicationParseError{K::BadSlice, 226, 225}));
  // A zero-length slice is refused, reported against the total.
  EXPECT_EQ(mesh::check_response_part(with_u32(parts[0], 51, 0)).error(), (ReplicationParseError{K::BadSlice, 0, 225}));
  // A claimed 101-byte slice needs 55 + 101 = 156 bytes of a 155-byte frame.
  EXPECT_EQ(mesh::check_response_part(with_u32(parts[0], 51, 101)).error(),
            (ReplicationParseError{K::Truncated, 55 + 101, 155}));
  // 54 bytes is one short of the 55-byte part head.
  EXPECT_FALSE(parse_response_part(Bytes(parts[0].begin(), parts[0].begin() + 54)).has_value());
}

TEST(ReplicationCodec, EveryMessageRoundTrips) {
  const Heartbeat hb{kChan, 42, 1'700'000'000'000, 0};
  EXPECT_EQ(parse_heartbeat(encode_heartbeat(hb)), hb);
  // Checked requests with the trailing fields partly or wholly defaulted, and a plain one, each
  // come back unchanged after encode then parse.
  for (const SyncRequest& req : {SyncRequest{kChan, 10, 77, 1024, 1, true, 0xFEED}, SyncRequest{kChan, 10, 77, 1024, 1, true, {}},
                                 SyncRequest{kChan, 10, 77, 1024, 1, false, {}}}) {
    EXPECT_EQ(parse_sync_request(encode_sync_request(req)), req);
  }
  const SyncResponse resp{{{10, test::payload("x")}, {11, test::payload("yz")}}, kChan, 10, 2, 77};
  EXPECT_EQ(*parse_sync_response(encode_sync_response(resp)), resp);
  const SyncRefusal ref{"event at seq 3 failed its checksum", kChan, 3, 1, 77, RefusalReason::Corrupt};
  EXPECT_EQ(*parse_sync_refusal(encode_sync_refusal(ref)), ref);
  // The generic parser picks the refusal alternative from the type byte.
  EXPECT_TRUE(std::holds_alternative<SyncRefusal>(*parse_replication_event(encode_sync_refusal(ref))));
}

TEST(ReplicationCodec, ResponseLengthAndCountChecks) {
  const SyncResponse empty{{}, kChan, 4, 0, 1};
  Bytes frame = encode_sync_response(empty);
  // An empty response is the bare 63-byte head: the 35-byte frame start, three u64 fields and the
  // u32 count.
  ASSERT_EQ(frame.size(), 63u);
  const auto parsed = parse_sync_response(frame);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->entries.empty());
  EXPECT_EQ(parsed->start_seq, 4u);

  frame.pop_back();
  // Errors give the needed length first and the available length second: 63 needed, 62 present.
  EXPECT_EQ(parse_sync_response(frame).error(), (ReplicationParseError{K::Truncated, 63, 62}));

  // Count 3, two complete entries: truncated at the third entry's offset (+ its 12-byte head).
  Bytes two = encode_sync_response({{{1, test::payload("aa")}, {2, test::payload("b")}}, kChan, 1, 1, 1});
  // Byte 59 is the low byte of the entry count.
  two[59] = 3;
  // The third entry would begin at 63 + 14 + 13 = 90, so parsing needs 102 bytes to read its head.
  const size_t third = 63 + (12 + 2) + (12 + 1);
  EXPECT_EQ(parse_sync_response(two).error(), (ReplicationParseError{K::Truncated, third + 12, two.size()}));

  // A length past the end: needed is the entry's end.
  Bytes cut = encode_sync_response({{{1, test::payload("abcd")}}, kChan, 1, 1, 1});
  cut.pop_back();
  // The entry's end at 79 bytes is needed, one more than is present.
  EXPECT_EQ(parse_sync_response(cut).error(), (ReplicationParseError{K::Truncated, 63 + 12 + 4, cut.size()}));

  Bytes wrong_word = encode_sync_response(empty);
  wrong_word[1] = 0x0F;
  // The first two bytes are read little-endian as the subprotocol word, so 0x00 0x0F gives 0x0F00.
  EXPECT_EQ(parse_sync_response(wrong_word).error(), (ReplicationParseError{K::WrongSubprotocol, 0x0F00, 0}));
  // A heartbeat is rejected by its type: 34 found where 33 is expected.
  EXPECT_EQ(parse_sync_response(encode_heartbeat({kChan, 1, 1, 1})).error(),
            (ReplicationParseError{K::WrongType, 34, 33}));

  // Bytes after the last counted entry are ignored.
  Bytes trailing = encode_sync_response(empty);
  trailing.push_back(0xEE);
  // Parsing stops after the counted entries, so a trailing byte is accepted.
  EXPECT_TRUE(parse_sync_response(trailing).ok());
}

TEST(ReplicationCodec, RefusalTextIsCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string character;
    size_t expected;
  };
  // 70,000 bytes exceed a u16 length, so the cut falls at the largest whole-character length
  // within 65,535: 21,845 × 3 = 65,535 and 16,383 × 4 = 65,532.
  const Case cases[] = {{"3-byte characters", "\xe2\x82\xac", 65'535}, {"4-byte characters", "\xf0\x9f\x98\x80", 65'532}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    while (text.size() < 70'000) text += c.character;
    const Bytes frame = encode_sync_refusal({text, kChan, 1, 0, 1, RefusalReason::NotLeader});
    EXPECT_EQ(frame.size(), 62 + c.expected);
    // Bytes 60 and 61 hold the text length, little-endian.
    EXPECT_EQ(frame[60] | (frame[61] << 8), static_cast<int>(c.expected));
    const auto parsed = parse_sync_refusal(frame);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->text, text.substr(0, c.expected));
  }
}

TEST(ReplicationCodec, AcceptanceTable) {
  // In a refusal the reason byte sits at offset 43 and the text starts at offset 62.
  Bytes refusal = encode_sync_refusal({"x", kChan, 1, 0, 1, RefusalReason::NotLeader});
  const auto with_byte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // A plain request is 56 bytes and a checked one 72; dropping the last byte of the plain one
  // removes its class byte.
  Bytes request56 = encode_sync_request({kChan, 3, 4, 5, 2, false});
  Bytes checked = encode_sync_request({kChan, 3, 4, 5, 2, true, 1, 9});
  Bytes request55(request56.begin(), request56.end() - 1);
  // A full heartbeat is 52 bytes, so this one is a byte short.
  Bytes short_heartbeat = encode_heartbeat({kChan, 1, 1, 0});
  short_heartbeat.pop_back();
  struct Case {
    const char* what;
    Bytes event;
    bool accepted;
  };
  // Of the reasons tried, 1, 5 and 8 are accepted and 0 and 9 rejected. Roles up to 3 pass. Type
  // 32 with a checked request's 72 bytes still reads as a plain request.
  const Case cases[] = {
      {"refusal reason 1", refusal, true},
      {"refusal reason 0", with_byte(refusal, 43, 0), false},
      {"refusal reason 5 (a corrupt entry)", with_byte(refusal, 43, 5), true},
      {"refusal reason 8 (an event too large)", with_byte(refusal, 43, 8), true},
      {"refusal reason 9", with_byte(refusal, 43, 9), false},
      {"refusal text not UTF-8", with_byte(refusal, 62, 0xFF), false},
      {"heartbeat role 3", encode_heartbeat({kChan, 1, 1, 3}), true},
      {"heartbeat role 4", encode_heartbeat({kChan, 1, 1, 4}), false},
      {"heartbeat of 51 bytes", short_heartbeat, false},
      {"request of 55 bytes", request55, true},
      {"request of 54 bytes", Bytes(request55.begin(), request55.end() - 1), false},
      {"checked request", checked, true},
      {"checked request of 71 bytes", Bytes(checked.begin(), checked.end() - 1), false},
      {"plain request of 72 bytes", with_byte(checked, 2, 32), true},
      {"unknown type", with_byte(request56, 2, 38), false},
      {"two bytes", Bytes{0x00, 0x0E}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_replication_event(c.event).has_value(), c.accepted);
  }
  // parse_sync_refusal reports an unknown reason as its own error kind.
  EXPECT_EQ(parse_sync_refusal(with_byte(refusal, 43, 0)).error(), (ReplicationParseError{K::BadReason, 0, 0}));

  // A 55-byte request reads as class 0; a class byte other than 1 or 2 too.
  EXPECT_EQ(parse_sync_request(request55)->traffic_class, 0);
  EXPECT_EQ(parse_sync_request(with_byte(request56, 55, 7))->traffic_class, 0);
  EXPECT_EQ(parse_sync_request(request56)->traffic_class, 2);
  EXPECT_FALSE(parse_sync_request(request56)->checked);
  // A checked request parses back to all eight fields.
  EXPECT_EQ(*parse_sync_request(checked), (SyncRequest{kChan, 3, 4, 5, 2, true, 1, 9}));
  // A plain request's digest fields read as zero, whatever bytes follow its 56.
  EXPECT_EQ(*parse_sync_request(with_byte(checked, 2, 32)), (SyncRequest{kChan, 3, 4, 5, 2, false, 0, 0}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
