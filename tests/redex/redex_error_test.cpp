/*
 * Checks the event-log store's error type: each constructor's numeric code, its display text and
 * its debug form, and that an operating-system error number becomes an Io error carrying the
 * system's own message.
 */
#include "src/adapter/qel/redex/redex_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

TEST(RedexError, DisplayAndDebugForms) {
  struct Case {
    RedexError error;
    uint8_t code;
    const char* text;
    const char* debug;
  };
  // Codes run from 0 to 10 in the order listed. The io case shows how the two forms differ: the
  // text keeps the quote and newline raw, while the debug form escapes them.
  const Case cases[] = {
      {RedexError::payload_too_large(10, 4), 0, "payload too large: 10 bytes (max 4)", "PayloadTooLarge { size: 10, max: 4 }"},
      {RedexError::segment_offset_overflow(4294967296), 1, "segment offset overflow: offset 4294967296 exceeds u32::MAX",
       "SegmentOffsetOverflow { offset: 4294967296 }"},
      {RedexError::seq_out_of_range(1, 5, 9), 2, "sequence 1 is outside the retained range [5, 9)",
       "SeqOutOfRange { seq: 1, lo: 5, hi: 9 }"},
      {RedexError::seq_mismatch(3, 5), 3, "seq guard failed: expected next_seq 3, found 5",
       "SeqMismatch { expected: 3, actual: 5 }"},
      {RedexError::channel("skip_to not supported on persistent files in v1"), 4,
       "channel error: skip_to not supported on persistent files in v1",
       "Channel(\"skip_to not supported on persistent files in v1\")"},
      {RedexError::encode("x"), 5, "encode failed: x", "Encode(\"x\")"},
      {RedexError::decode("y"), 6, "decode failed: y", "Decode(\"y\")"},
      {RedexError::unauthorized(), 7, "unauthorized", "Unauthorized"},
      {RedexError::io("say \"no\"\n"), 8, "io: say \"no\"\n", "Io(\"say \\\"no\\\"\\n\")"},
      {RedexError::closed(), 9, "file closed", "Closed"},
      {RedexError::lagged(), 10, "tail subscriber lagged; stream disconnected", "Lagged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(RedexError, OperatingSystemErrorsKeepTheirText) {
  // ENOENT goes through the conversion. The expected text is the system's message followed by the
  // raw error number in parentheses, which is 2 here.
  const RedexError e = io_error_to_redex(ENOENT);
  EXPECT_EQ(e.kind, RedexError::Kind::Io);
  EXPECT_EQ(e.text(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::redex
