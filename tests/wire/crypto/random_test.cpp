/*
 * Checks random_bytes and random_bytes_or_fatal against a replaceable getrandom: ScopedGetrandom
 * installs a fake for its scope, and the fakes count calls and record flags in globals that each
 * test resets before use. Covers short reads, interrupted calls, a missing system call, errors
 * returned with their system text, and the fatal path.
 */
#include "wire/src/crypto/random.hpp"

#include "tests/support/random_seam.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using ::qel::testing::ScopedGetrandom;

// Calls made to short_and_interrupted since the last reset; its even/odd pattern depends on this.
int g_calls = 0;
// The flags argument of every call, so the test can require that all were zero.
std::vector<unsigned> g_flags;

// Hands out at most 5 bytes of 0xab per call, interrupted by a signal every other call.
long short_and_interrupted(void* buf, std::size_t len, unsigned flags) {
  g_flags.push_back(flags);
  // Calls 0, 2, 4 and so on fail with EINTR; only the odd ones deliver data.
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  // At most 5 bytes per successful call, so 32 bytes take 7 successful reads, one interrupted call
  // before each, 14 calls in all.
  const std::size_t n = std::min<std::size_t>(len, 5);
  std::memset(buf, 0xab, n);
  return static_cast<long>(n);
}

long no_such_call(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

long would_block(void*, std::size_t, unsigned) {
  errno = EAGAIN;
  return -1;
}

TEST(RandomBytes, FillsFromTheSystem) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // An empty span must succeed.
  EXPECT_TRUE(random_bytes({}));
}

TEST(RandomBytes, RepeatsShortReadsAndRetriesInterruptedCallsWithNoFlags) {
  g_calls = 0;
  g_flags.clear();
  ScopedGetrandom seam(short_and_interrupted);
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(random_bytes(out));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xab; }));
  EXPECT_EQ(g_calls, 14);  // 7 reads of at most 5 bytes, each after one interruption
  EXPECT_TRUE(std::all_of(g_flags.begin(), g_flags.end(), [](unsigned f) { return f == 0; }));
}

TEST(RandomBytes, ReadsTheRandomDeviceWhenTheCallDoesNotExist) {
  ScopedGetrandom seam(no_such_call);
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
}

TEST(RandomBytes, OtherFailuresAreReturnedWithTheSystemText) {
  ScopedGetrandom seam(would_block);
  std::array<uint8_t, 8> out{};
  auto r = random_bytes(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RandomError{RandomError::Kind::SystemCall, EAGAIN}));
  EXPECT_EQ(r.error().text(), "getrandom: Resource temporarily unavailable (os error 11)");
}

// The pattern is anchored at both ends, so this line with {} replaced by the error text must be
// all the process writes to standard error.
TEST(RandomBytesDeathTest, FatalLineGoesStraightToStandardErrorAndAborts) {
  EXPECT_DEATH(
      {
        set_getrandom_for_testing(::qel::testing::failing_getrandom);
        uint8_t out[32];
        random_bytes_or_fatal(out, "FATAL: test secret getrandom failure ({}); aborting");
      },
      "^FATAL: test secret getrandom failure \\(getrandom: Input/output error \\(os error 5\\)\\); aborting\n$");
}

}  // namespace
}  // namespace qel::wire
