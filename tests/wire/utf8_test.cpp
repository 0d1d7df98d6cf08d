/*
 * Tests for the UTF-8 helpers. next_utf8_char decodes one code point at pos and moves pos just
 * past it, and on malformed input it returns nothing and leaves pos where it was. is_valid_utf8
 * checks a whole string, and append_utf8 encodes one code point onto a string.
 */
#include "wire/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(Utf8, DecodesEachLengthAtItsBounds) {
  // Each pair holds the smallest and largest value of one encoded length, plus the edges on both
  // sides of the surrogate range and the top code point.
  const std::vector<std::pair<std::string, char32_t>> table = {
      {std::string(1, '\0'), 0},   {"\x7F", 0x7F},         {"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},     {"\xED\x9F\xBF", 0xD7FF}, {"\xEE\x80\x80", 0xE000}, {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& [bytes, cp] : table) {
    size_t pos = 0;
    const auto c = next_utf8_char(bytes, pos);
    ASSERT_TRUE(c.has_value()) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(*c, cp);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(Utf8, RefusesMalformedSequencesWithoutMoving) {
  // Each input must be rejected both one character at a time and as a whole string, and the failed
  // decode must leave pos at 0.
  for (const std::string bad : {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                                "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3",
                                "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28", "\xE2\x28\xA1"}) {
    size_t pos = 0;
    EXPECT_FALSE(next_utf8_char(bad, pos).has_value()) << ::testing::PrintToString(bad);
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  // With pos already at the end of the input, there is nothing to decode.
  size_t end = 3;
  EXPECT_FALSE(next_utf8_char("abc", end).has_value());
}

TEST(Utf8, ValidatesWholeText) {
  EXPECT_TRUE(is_valid_utf8(""));
  // Characters of one, two, three and four bytes mixed in one string.
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"));
  // A three-byte sequence cut short at the end spoils the whole text.
  EXPECT_FALSE(is_valid_utf8("caf\xC3\xA9 \xE2\x80"));
}

TEST(Utf8, AppendedCharactersOfEachLengthDecodeBack) {
  std::string out;
  // The four characters take 1, 2, 3 and 4 bytes, so each encoder branch is run and then decoded
  // back in order.
  for (char32_t c : {U'a', U'\u00e9', U'\u2014', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80");
  size_t pos = 0;
  for (char32_t c : {U'a', U'\u00e9', U'\u2014', U'\U0001F600'}) EXPECT_EQ(next_utf8_char(out, pos), c);
  EXPECT_EQ(pos, out.size());
}

}  // namespace
}  // namespace qel::wire
