/*
 * Checks the constant-time comparison and the wipe helpers. ct_equal must tell byte arrays apart
 * by length as well as by content. A copied Secret must keep its bytes after the original is
 * wiped.
 */
#include "wire/src/crypto/secure_memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(CtEqual, ComparesLengthAndBytes) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Secret, WipeZeroesAndCopiesAreIndependent) {
  std::array<uint8_t, 4> raw = {9, 8, 7, 6};
  Secret<4> s(raw);
  Secret<4> copy = s;
  s.wipe();
  EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(copy.data(), copy.data() + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
  // After the wipe the two hold different bytes, so equality follows the contents.
  EXPECT_FALSE(s == copy);

  std::vector<uint8_t> buffer = {1, 2, 3};
  secure_wipe(buffer);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace qel::wire
