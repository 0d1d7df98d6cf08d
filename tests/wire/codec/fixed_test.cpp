/*
 * Checks the fixed-offset record layout. Each field is built at the end() of the field before it,
 * so offsets add up by field width and the whole layout is computed at compile time. store and
 * load write and read little-endian bytes at a field's offset in a raw buffer. append_le grows a
 * vector with the same byte order.
 */
#include "wire/src/codec/fixed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

namespace sample_field {
constexpr FixedInt<uint8_t> kind{0};
// Offsets chain by width: kind is at 0 with width 1, port at 1 with width 2, key at 3 with width
// 4, and stamp at 7 with width 8. That gives end 15, which the static_asserts below pin.
constexpr FixedInt<uint16_t> port{kind.end()};
constexpr FixedBytes<4> key{port.end()};
constexpr FixedInt<uint64_t> stamp{key.end()};
constexpr std::size_t kLen = stamp.end();
}  // namespace sample_field

static_assert(sample_field::port.offset == 1 && sample_field::key.offset == 3 && sample_field::stamp.offset == 7);
static_assert(sample_field::kLen == 15);

TEST(FixedLayout, FieldsWriteLittleEndianAtTheirOffsetsAndReadBack) {
  namespace f = sample_field;
  std::array<uint8_t, f::kLen> record{};
  f::kind.store(record.data(), 0xA5);
  f::port.store(record.data(), 0x1234);
  f::key.store(record.data(), std::array<uint8_t, 4>{9, 8, 7, 6});
  f::stamp.store(record.data(), 0x0102030405060708ull);

  // Integers are stored low byte first, so 0x1234 becomes 34 12. The 4-byte key is copied in its
  // own order, not reversed.
  const std::array<uint8_t, f::kLen> expected{0xA5, 0x34, 0x12, 9,    8,    7,    6,   0x08,
                                              0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(record, expected);

  EXPECT_EQ(f::kind.load(record.data()), 0xA5);
  EXPECT_EQ(f::port.load(record.data()), 0x1234);
  EXPECT_EQ(f::key.load(record.data()), (std::array<uint8_t, 4>{9, 8, 7, 6}));
  // view returns a span that points into the record itself, at offset 3, rather than a copy of the
  // bytes.
  EXPECT_EQ(f::key.view(record.data()).data(), record.data() + 3);
  EXPECT_EQ(f::stamp.load(record.data()), 0x0102030405060708ull);
}

TEST(FixedLayout, AppendLeGrowsTheRecordFrontToBack) {
  std::vector<uint8_t> out{0xFF};
  append_le<uint16_t>(out, 0xBEEF);
  append_le<uint32_t>(out, 0x01020304);
  // The 0xFF already in the vector is kept. Each value is appended after it, low byte first.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01}));
}

}  // namespace
}  // namespace qel::wire
