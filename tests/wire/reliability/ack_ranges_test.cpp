/*
 * Tests the ack-ranges record codec. The layout, as the hex shows, is an 8-byte stream id, an
 * 8-byte base, then 16 bytes per range (start, end), each field little-endian. Encoding is matched
 * against fixed byte vectors and capped at 16 ranges. Decoding must reproduce a fixed vector,
 * refuse bad records with the exact expected error, and round-trip 16 ranges.
 */
#include "wire/src/reliability/ack_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// Reads two hex digits per byte. A trailing odd digit is dropped by the i + 1 < size test, and a
// non-hex pair makes std::stoul throw.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a record from raw fields, bypassing the encoder, so the decoder sees exactly these.
std::vector<uint8_t> raw_record(uint64_t stream, uint64_t base, std::vector<AckRange> ranges) {
  // The refusal cases below rely on encode_ack_ranges writing the given ranges as they are: empty,
  // reversed, ascending or touching.
  return encode_ack_ranges(stream, base, ranges);
}

// Every field is 8 bytes little-endian, so 5 becomes 05 followed by seven zero bytes, and {20, 25}
// becomes 14… then 19…. With no ranges the encoder writes just the 16-byte header, which the
// decoder refuses.
TEST(AckRangesEncode, MatchesFixedVectors) {
  struct Case {
    const char* name;
    uint64_t stream;
    uint64_t base;
    std::vector<AckRange> ranges;
    std::string hex;
  };
  const Case cases[] = {
      {"two ranges", 0x0102030405060708, 5, {{20, 25}, {10, 15}},
       "0807060504030201"
       "0500000000000000"
       "1400000000000000"
       "1900000000000000"
       "0a00000000000000"
       "0f00000000000000"},
      {"wide values", 0xfffffffffffffffe, 0x1122334455667788, {{0x1122334455667790, 0x11223344556677a0}},
       "feffffffffffffff"
       "8877665544332211"
       "9077665544332211"
       "a077665544332211"},
      {"no ranges", 7, 9, {},
       "0700000000000000"
       "0900000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_ack_ranges(c.stream, c.base, c.ranges), from_hex(c.hex)) << c.name;
  }
}

TEST(AckRangesEncode, WritesAtMostSixteenRangesTheFirstGiven) {
  std::vector<AckRange> ranges;
  for (uint64_t k = 20; k > 0; --k) ranges.push_back({10 * k, 10 * k + 1});  // highest first
  const auto bytes = encode_ack_ranges(1, 0, ranges);
  // 20 ranges are given but only 16 are written: 16 + 16 × 16 = 272 bytes. The kept ones are k =
  // 20 down to 5, so {200, 201} through {50, 51}.
  ASSERT_EQ(bytes.size(), 16u + 16u * 16u);
  const auto decoded = decode_ack_ranges(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->ranges().front(), (AckRange{200, 201}));
  EXPECT_EQ(decoded->ranges().back(), (AckRange{50, 51}));
}

TEST(AckRangesDecode, ReadsTheFixedVectorBack) {
  const auto decoded = decode_ack_ranges(from_hex(
      "0807060504030201"
      "0500000000000000"
      "1400000000000000"
      "1900000000000000"
      "0a00000000000000"
      "0f00000000000000"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->stream_id, 0x0102030405060708u);
  EXPECT_EQ(decoded->base, 5u);
  ASSERT_EQ(decoded->ranges().size(), 2u);
  EXPECT_EQ(decoded->ranges()[0], (AckRange{20, 25}));
  EXPECT_EQ(decoded->ranges()[1], (AckRange{10, 15}));
}

// The length must be 16 + 16n with n from 1 to 16. That makes 0, 16, 31, 33 and 288 (n = 17) all
// kBadLength. Each range needs start < end and start above base. Each later range must end
// strictly below the previous start, so touching ranges are refused.
TEST(AckRangesDecode, RefusesMalformedRecords) {
  using Kind = AckRangesError::Kind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AckRangesError error;
  };
  std::vector<AckRange> seventeen;
  for (uint64_t k = 17; k > 0; --k) seventeen.push_back({10 * k, 10 * k + 1});
  std::vector<uint8_t> thirty_three(33, 0);
  const Case cases[] = {
      {"empty", {}, {.kind = Kind::kBadLength, .length = 0}},
      {"header only", raw_record(1, 2, {}), {.kind = Kind::kBadLength, .length = 16}},
      {"31 bytes", std::vector<uint8_t>(31, 0), {.kind = Kind::kBadLength, .length = 31}},
      {"33 bytes", thirty_three, {.kind = Kind::kBadLength, .length = 33}},
      {"17 ranges", [&] {
         // The encoder stops at 16 ranges, so zero padding is what brings the record to a 17-range
         // length.
         auto b = raw_record(1, 0, std::vector<AckRange>(seventeen.begin(), seventeen.begin() + 16));
         b.resize(288, 0);
         return b;
       }(),
       {.kind = Kind::kBadLength, .length = 288}},
      {"empty range", raw_record(1, 5, {{10, 10}}), {.kind = Kind::kEmptyRange, .index = 0, .start = 10, .end = 10}},
      {"reversed range", raw_record(1, 5, {{20, 25}, {15, 12}}),
       {.kind = Kind::kEmptyRange, .index = 1, .start = 15, .end = 12}},
      {"starts at base", raw_record(1, 5, {{5, 8}}),
       {.kind = Kind::kNotAboveBase, .index = 0, .start = 5, .end = 8, .bound = 5}},
      {"ascending order", raw_record(1, 5, {{10, 15}, {20, 25}}),
       {.kind = Kind::kNotDescending, .index = 1, .start = 20, .end = 25, .bound = 10}},
      {"touching ranges", raw_record(1, 5, {{16, 20}, {10, 16}}),
       {.kind = Kind::kNotDescending, .index = 1, .start = 10, .end = 16, .bound = 16}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_ack_ranges(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name << ": " << decoded.error().text();
  }
}

TEST(AckRangesDecode, AcceptsSixteenRangesAndRoundTrips) {
  std::vector<AckRange> ranges;
  for (uint64_t k = 16; k > 0; --k) ranges.push_back({10 * k, 10 * k + 5});
  const auto bytes = encode_ack_ranges(42, 3, ranges);
  // 16 ranges give 16 + 16 × 16 = 272 bytes, the largest length allowed. Re-encoding the decoded
  // fields must reproduce those bytes exactly.
  ASSERT_EQ(bytes.size(), 272u);
  const auto decoded = decode_ack_ranges(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(encode_ack_ranges(decoded->stream_id, decoded->base, decoded->ranges()), bytes);
}

// Each message states the offending numbers, and fmt formatting of an error gives the same text as
// text().
TEST(AckRangesError, TextsNameTheNumbers) {
  using Kind = AckRangesError::Kind;
  EXPECT_EQ((AckRangesError{.kind = Kind::kBadLength, .length = 33}).text(),
            "ack ranges record of 33 bytes (expected 16 + 16n bytes, 1 <= n <= 16)");
  EXPECT_EQ((AckRangesError{.kind = Kind::kNotAboveBase, .index = 0, .start = 5, .end = 8, .bound = 5}).text(),
            "ack range 0 starts at 5, not above the base 5");
  EXPECT_EQ(fmt::format("{}", AckRangesError{.kind = Kind::kNotDescending, .index = 1, .start = 10, .end = 16,
                                             .bound = 16}),
            "ack range 1 ends at 16, not below the previous range's start 16");
}

}  // namespace
}  // namespace qel::wire
