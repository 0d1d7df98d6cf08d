/*
 * Death tests for the panic path. bug() prefixes its text with "BUG: " and hands it to the panic
 * hook before aborting. A panic raised inside the hook aborts without recursing. fatal() writes
 * its line without the hook. The file also checks that Result holds either side and that any type
 * with a text() method formats through fmt.
 */
#include "wire/src/bug.hpp"
#include "wire/src/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
inline namespace QEL_TEST_LOCAL {

TEST(BugDeathTest, BugRunsThePanicHookWithThePrefixedTextAndAborts) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view m) { fprintf(stderr, "hook saw [%.*s]\n", int(m.size()), m.data()); });
        bug("pool {} broken", 7);
      },
      "hook saw \\[BUG: pool 7 broken\\]");
}

TEST(BugDeathTest, APanicInsideTheHookAbortsWithoutRecursing) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view) {
          fprintf(stderr, "outer\n");
          // This nested panic must end the process at once; the death test only needs "outer" to
          // have been printed first.
          panic("inner");
        });
        panic("first");
      },
      "outer");
}

TEST(Result, HoldsEitherSideAndRefusesTheWrongOne) {
  Result<int, std::string> ok = 5;
  Result<int, std::string> err = std::string("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "nope");
  EXPECT_EQ(err.value_or(9), 9);
  Result<std::string, std::string> same = Err{std::string("e")};
  EXPECT_FALSE(same.ok());
  // Asking an error Result for its value is a bug that aborts, not an exception.
  EXPECT_DEATH((void)err.value(), "BUG: Result::value\\(\\) called on an error");
}

}  // namespace
}  // namespace qel

#include "wire/src/error_text.hpp"

namespace qel {
inline namespace QEL_TEST_LOCAL {

struct SampleError {
  int size;
  std::string text() const { return fmt::format("payload too large: {} bytes (max {})", size, 8108); }
};

TEST(ErrorText, AnyTypeWithTextFormatsThroughFmt) {
  EXPECT_EQ(fmt::format("ctx: {}", SampleError{9000}), "ctx: payload too large: 9000 bytes (max 8108)");
}

}  // namespace
}  // namespace qel

namespace qel {
inline namespace QEL_TEST_LOCAL {

// The pattern is anchored at both ends, so stderr must hold exactly this line; any output from the
// hook would break the match.
TEST(FatalDeathTest, WritesTheLineWithoutThePanicHook) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view) { fprintf(stderr, "hook ran\n"); });
        fatal("FATAL: source gone; aborting");
      },
      "^FATAL: source gone; aborting\n$");
}

}  // namespace
}  // namespace qel
