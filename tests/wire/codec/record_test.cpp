/*
 * Exercises the record codec. RecordWriter appends fields to a byte vector. RecordReader walks a
 * byte span with an offset, and each of its reads returns either a value or a RecordError.
 * Integers and lengths use a varint of 7-bit groups, low group first, with the high bit set on
 * every byte but the last. The reader refuses bad input: non-minimal varints, varints over 64
 * bits, varints too wide for the target type, lengths past the end, tags other than 0 and 1, and
 * malformed UTF-8. A refused read leaves the offset where it was. finish() reports any bytes left
 * over.
 */
#include "wire/src/codec/record.hpp"

#include "tests/support/alloc_counter.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>


namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::hex;
using testing::unhex;
using Kind = RecordError::Kind;

TEST(RecordVarint, EncodesFixedVectorsAndReadsThemBack) {
  // Worked example for 300. Its low 7 bits are 0x2c; with the continuation bit set that byte is
  // ac. Then 300 >> 7 = 2 gives 02. A full 64-bit value needs nine 7-bit groups (63 bits) plus a
  // tenth byte 01 that carries the top bit.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {0xffffffffull, "ffffffff0f"},
      {1ull << 63, "80808080808080808001"},
      {~0ull, "ffffffffffffffffff01"},
  };
  for (const auto& [value, encoded] : cases) {
    std::vector<uint8_t> out;
    RecordWriter(out).put_varint(value);
    EXPECT_EQ(hex(out), encoded) << value;
    RecordReader r(out);
    auto back = r.read_varint();
    ASSERT_TRUE(back) << encoded << ": " << back.error().text();
    EXPECT_EQ(*back, value);
    EXPECT_TRUE(r.finish());
  }
}

// One record with every kind of field, in order:
//   u8 7; u64 300; bytes "ab"; option<u16> present 65535; seq<u32> [1, 128];
//   enum variant 2 carrying the text "é"; bool true; [u8; 4] de ad be ef; option absent.
const char kSampleRecord[] = "07" "ac02" "026162" "01ffff03" "02018001" "0202c3a9" "01" "deadbeef" "00";

// In the sample, 65535 encodes as ff ff 03: 0x7f with the continuation bit, 0x7f again, then 65535
// >> 14 = 3. The bytes, text and sequence fields are each preceded by their varint length.
TEST(Record, WritesFieldsInOrderByteForByte) {
  std::vector<uint8_t> out;
  RecordWriter w(out);
  w.put_u8(7);
  w.put_varint(300);
  const std::vector<uint8_t> ab = {'a', 'b'};
  w.put_bytes(ab);
  w.put_option_tag(true);
  w.put_varint(65535);
  // The length is a count of elements. The elements themselves follow as separate writes.
  w.put_length(2);
  w.put_varint(1);
  w.put_varint(128);
  w.put_variant(2);
  w.put_string("\xc3\xa9");
  w.put_bool(true);
  const std::array<uint8_t, 4> fixed = {0xde, 0xad, 0xbe, 0xef};
  w.put_raw(fixed);
  w.put_option_tag(false);
  EXPECT_EQ(hex(out), kSampleRecord);
}

TEST(Record, ReadsTheSampleRecordBack) {
  const auto in = unhex(kSampleRecord);
  RecordReader r(in);
  EXPECT_EQ(*r.read_u8(), 7);
  EXPECT_EQ(*r.read_varint(), 300u);
  EXPECT_EQ(hex(*r.read_bytes()), "6162");
  EXPECT_TRUE(*r.read_option_tag());
  EXPECT_EQ(*r.read_varint_u16(), 65535);
  // The argument is the least number of bytes each item occupies. A count is refused when count
  // times that size exceeds the bytes left after the length. Here 2 × 1 ≤ 13, since the length
  // sits at offset 10 of a 24-byte record.
  auto n = r.read_length(1);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(*r.read_varint_u32(), 1u);
  EXPECT_EQ(*r.read_varint_u32(), 128u);
  EXPECT_EQ(*r.read_variant(), 2u);
  EXPECT_EQ(*r.read_string(), "\xc3\xa9");
  EXPECT_TRUE(*r.read_bool());
  EXPECT_EQ(hex(*r.read_raw(4)), "deadbeef");
  EXPECT_FALSE(*r.read_option_tag());
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.finish());
}

enum class Read { U8, Bool, Varint, VarintU16, VarintU32, Bytes, String, Raw5, Length4 };

// Collapses every typed read to a Status so one table can drive all the readers.
Status<RecordError> read_one(RecordReader& r, Read what) {
  // Keeps the error and discards any successful value.
  auto drop = [](auto result) -> Status<RecordError> {
    if (!result) return result.error();
    return Unit{};
  };
  switch (what) {
    case Read::U8: return drop(r.read_u8());
    case Read::Bool: return drop(r.read_bool());
    case Read::Varint: return drop(r.read_varint());
    case Read::VarintU16: return drop(r.read_varint_u16());
    case Read::VarintU32: return drop(r.read_varint_u32());
    case Read::Bytes: return drop(r.read_bytes());
    case Read::String: return drop(r.read_string());
    case Read::Raw5: return drop(r.read_raw(5));
    case Read::Length4: return drop(r.read_length(4));
  }
  // This return is reached only by a value outside the listed enumerators, and lets the function
  // return on every path.
  return Unit{};
}

// For the varint cases: 80 00 and ff 00 end in a zero group, so a shorter encoding exists. A tenth
// byte may carry only bit 0, so 02, a continuation bit, or an eleventh byte means more than 64
// bits. 80 80 04 is 4 << 14 = 65536, past 16 bits, and 80 80 80 80 10 is 16 << 28 = 2^32, past 32
// bits.
TEST(RecordReader, RefusesMalformedInputWithExactErrors) {
  struct Case {
    const char* input;
    Read what;
    RecordError error;
    const char* text;
  };
  // In the length cases, the nine-byte varint is 2^63 − 1 with one byte after it, and 3 items of 4
  // bytes need 12 where only 10 remain. For UTF-8: c3 28 lacks a continuation byte, c0 80 is
  // overlong, ed a0 80 is a surrogate, f4 90 80 80 is above U+10FFFF, and a lone e2 is cut short.
  // Raw5 on 3 bytes lacks 2.
  const Case cases[] = {
      {"", Read::U8, {Kind::Truncated, 0, 1}, "record truncated at offset 0: 1 more bytes needed"},
      {"80", Read::Varint, {Kind::Truncated, 0, 1}, "record truncated at offset 0: 1 more bytes needed"},
      {"8000", Read::Varint, {Kind::VarintNonMinimal, 0}, "varint at offset 0 is not minimally encoded"},
      {"ff00", Read::Varint, {Kind::VarintNonMinimal, 0}, "varint at offset 0 is not minimally encoded"},
      {"ffffffffffffffffff00", Read::Varint, {Kind::VarintNonMinimal, 0},
       "varint at offset 0 is not minimally encoded"},
      {"ffffffffffffffffff02", Read::Varint, {Kind::VarintOverlong, 0}, "varint at offset 0 is longer than 64 bits"},
      {"ffffffffffffffffff81", Read::Varint, {Kind::VarintOverlong, 0}, "varint at offset 0 is longer than 64 bits"},
      {"ffffffffffffffffffff01", Read::Varint, {Kind::VarintOverlong, 0},
       "varint at offset 0 is longer than 64 bits"},
      {"808004", Read::VarintU16, {Kind::VarintTooLarge, 0, 16}, "varint at offset 0 does not fit in 16 bits"},
      {"8080808010", Read::VarintU32, {Kind::VarintTooLarge, 0, 32}, "varint at offset 0 does not fit in 32 bits"},
      {"056162", Read::Bytes, {Kind::LengthPastEnd, 0, 5, 2}, "length 5 at offset 0 runs past the end (2 bytes left)"},
      {"ffffffffffffffff7f00", Read::Bytes, {Kind::LengthPastEnd, 0, 0x7fffffffffffffffull, 1},
       "length 9223372036854775807 at offset 0 runs past the end (1 bytes left)"},
      {"0300000000000000000000", Read::Length4, {Kind::LengthPastEnd, 0, 3, 10},
       "length 3 at offset 0 runs past the end (10 bytes left)"},
      {"02", Read::Bool, {Kind::InvalidTag, 0, 2}, "invalid tag 2 at offset 0 (expected 0 or 1)"},
      {"ff", Read::Bool, {Kind::InvalidTag, 0, 255}, "invalid tag 255 at offset 0 (expected 0 or 1)"},
      {"02c328", Read::String, {Kind::InvalidUtf8, 0}, "text at offset 0 is not valid UTF-8"},
      {"02c080", Read::String, {Kind::InvalidUtf8, 0}, "text at offset 0 is not valid UTF-8"},
      {"03eda080", Read::String, {Kind::InvalidUtf8, 0}, "text at offset 0 is not valid UTF-8"},
      {"04f4908080", Read::String, {Kind::InvalidUtf8, 0}, "text at offset 0 is not valid UTF-8"},
      {"01e2", Read::String, {Kind::InvalidUtf8, 0}, "text at offset 0 is not valid UTF-8"},
      {"616263", Read::Raw5, {Kind::Truncated, 0, 2}, "record truncated at offset 0: 2 more bytes needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto in = unhex(c.input);
    RecordReader r(in);
    auto result = read_one(r, c.what);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.error().text(), c.text);
    // Each case starts at offset 0, so this proves the failed read consumed nothing, not even a
    // valid length prefix.
    EXPECT_EQ(r.offset(), 0u) << "a refused item must not be consumed";
  }
}

TEST(RecordReader, ErrorsReportTheOffsetOfTheItem) {
  const auto in = unhex("01" "8000");
  RecordReader r(in);
  ASSERT_TRUE(r.read_u8());
  auto v = r.read_varint();
  ASSERT_FALSE(v);
  // The reported offset is 1, where the varint starts, not the byte at which the fault was found.
  EXPECT_EQ(v.error(), (RecordError{Kind::VarintNonMinimal, 1}));
}

TEST(RecordReader, AcceptsValidUtf8AndTrailingBytesAreReported) {
  // The length 0x0a counts 10 text bytes: 4 for the emoji, 3 for the euro sign, and 1 each for the
  // two spaces and x.
  const auto in = unhex("0af09f988020e282ac2078" "00");  // "😀 € x" then a stray byte
  RecordReader r(in);
  auto s = r.read_string();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, "\xf0\x9f\x98\x80 \xe2\x82\xac x");
  auto done = r.finish();
  ASSERT_FALSE(done);
  // The text ends at offset 11, which is 1 length byte plus 10 text bytes, and the stray byte
  // starts there.
  EXPECT_EQ(done.error().text(), "1 trailing bytes after the record at offset 11");
}

TEST(RecordReader, HugeDeclaredLengthsAllocateNothing) {
  // The varint is 2^64 − 1, followed by a single byte. Each length-prefixed read must refuse
  // before reserving space. read_varint then consumes the varint, leaving 1 byte for read_raw.
  const auto in = unhex("ffffffffffffffffff01" "00");
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  qel::testing::AllocationCounter allocs;
  {
    RecordReader r(in);
    EXPECT_FALSE(r.read_bytes());
    EXPECT_FALSE(r.read_length(1));
    EXPECT_FALSE(r.read_string());
    auto n = r.read_varint();
    EXPECT_TRUE(n);
    EXPECT_FALSE(r.read_raw(SIZE_MAX));
  }
  // The count covers everything inside the block, including the reader's construction and
  // destruction.
  EXPECT_EQ(allocs.count(), 0u);
}

TEST(RecordReader, ZeroSizedItemsSkipTheBoundButNothingElseDoes) {
  // A sequence of empty items occupies no bytes, so any count fits; the caller must not reserve.
  const auto in = unhex("e807");
  RecordReader r(in);
  // e8 07 is 0x68 + (7 << 7) = 104 + 896 = 1000. With 0 bytes per item, no bound against the 0
  // bytes left applies.
  auto n = r.read_length(0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
}

}  // namespace
}  // namespace qel::wire
