/*
 * Checks hex encoding and decoding. Encoding writes lowercase digit pairs, and decoding accepts
 * either case into a vector or into a fixed-size array. Each refusal carries a kind and a message
 * naming the fault and the position of the first bad character.
 */
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex_encode({}), "");
  auto lower = hex_decode("0001abcdefff");
  auto upper = hex_decode("0001ABCDEFFF");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, bytes);
  EXPECT_EQ(*upper, bytes);
  auto empty = hex_decode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, RefusalsNameTheFault) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character g at position 1"},
      {"zz00", "Invalid character z at position 0"},
      {"00 1", "Invalid character   at position 2"},
      {"0x12", "Invalid character x at position 1"},
      {std::string("00\xe9") + "1", "Invalid character \xc3\xa9 at position 2"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Hex, DecodeIntoAFixedBufferChecksTheLength) {
  std::array<uint8_t, 4> out{};
  ASSERT_TRUE(hex_decode_into("deadbeef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  // Valid digits of the wrong length for the buffer get their own message, while an odd count is
  // still reported as OddLength.
  auto short_text = hex_decode_into("dead", out);
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().text(), "Invalid string length");
  EXPECT_EQ(hex_decode_into("deadbee", out).error().kind, HexError::Kind::OddLength);
}

}  // namespace
}  // namespace qel::wire
