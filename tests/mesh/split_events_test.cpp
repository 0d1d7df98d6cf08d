// Cutting a decrypted payload into its length-prefixed events.
#include "src/adapter/qel/mesh/split_events.hpp"

#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// Writes `n` as the four-byte little-endian length prefix that `split_events` reads, low byte
// first: 3 becomes {3, 0, 0, 0}.
std::vector<uint8_t> le32(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

// Joins the parts in order, so a case can be spelled as prefixes and bodies side by side.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The string's bytes, with no terminator.
std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SplitEvents, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint16_t count;
    std::vector<std::vector<uint8_t>> events;
  };
  // Each payload is a run of length-prefixed events. Splitting stops after `count` events, when
  // fewer than 4 bytes remain, or when a length runs past the end, and keeps what came before. In
  // the second case, "xy" ends at byte 6 and the length 9 reads bytes 6..9, leaving 0 bytes for
  // its body, so only "xy" comes out.
  const Case cases[] = {
      {"an empty event, then three bytes", cat({le32(0), le32(3), text("abc")}), 2, {{}, text("abc")}},
      {"ten bytes, count 3: the 9-byte length runs past the end", cat({le32(2), text("xy"), le32(9)}), 3, {text("xy")}},
      {"an over-long first length gives nothing", cat({le32(5), text("abcd")}), 1, {}},
      {"a length equal to the rest takes all of it", cat({le32(4), text("abcd")}), 1, {text("abcd")}},
      {"bytes after the count-th event are ignored", cat({le32(1), text("a"), le32(1), text("b")}), 1, {text("a")}},
      {"garbage after the count-th event too", cat({le32(1), text("a"), text("zz")}), 1, {text("a")}},
      {"fewer than 4 bytes left ends the list", cat({le32(1), text("a"), text("zzz")}), 2, {text("a")}},
      {"count 0 takes nothing", cat({le32(1), text("a")}), 0, {}},
      {"an empty payload has no events", {}, 5, {}},
      {"three bytes cannot hold a length", text("abc"), 1, {}},
      {"a bare zero length is one empty event", le32(0), 1, {{}}},
  };
  // Each payload is copied into its own buffer, and the events are compared as plain byte vectors.
  for (const Case& c : cases) {
    const InboundEvents events = split_events(wire::SharedBytes::copy_of(c.payload), c.count);
    std::vector<std::vector<uint8_t>> got;
    for (const auto& e : events) got.emplace_back(e.span().begin(), e.span().end());
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(SplitEvents, EventsAreViewsOfThePayloadAndTheListIsTheOnlyAllocation) {
  // Event i has i % 5 bytes, each equal to i: 100 prefixes give 400 bytes and the bodies 20 ×
  // (0+1+2+3+4) = 200, so 600 bytes in all.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 100; ++i) {
    const auto len = le32(static_cast<uint32_t>(i % 5));
    bytes.insert(bytes.end(), len.begin(), len.end());
    bytes.insert(bytes.end(), static_cast<size_t>(i % 5), static_cast<uint8_t>(i));
  }
  wire::SharedBytes payload = wire::SharedBytes::copy_of(bytes);
  const uint8_t* base = payload.data();
  InboundEvents events;
  {
    // Only allocations made inside this scope are counted; where counting is not available the
    // check is skipped, not failed.
    testing::AllocationCounter allocs;
    events = split_events(payload, 100);
    if (testing::AllocationCounter::available()) {
      EXPECT_EQ(allocs.count(), 1u);
    }
  }
  ASSERT_EQ(events.size(), 100u);
  // With 600 bytes and count 100, the room is min(150, 100) = 100.
  EXPECT_LE(events.capacity(), 100u) << "room for min(bytes / 4, count) events, never grown";
  size_t at = 0;
  // `at` walks the payload the way the splitter does, skipping each 4-byte prefix and then the
  // body. Empty events are not checked by pointer.
  for (int i = 0; i < 100; ++i) {
    at += 4;
    EXPECT_EQ(events[static_cast<size_t>(i)].size(), static_cast<size_t>(i % 5));
    if (i % 5 != 0) {
      EXPECT_EQ(events[static_cast<size_t>(i)].data(), base + at) << "event " << i << " was copied";
    }
    at += static_cast<size_t>(i % 5);
  }
  // This drops the test's own handle. Event 99 (four bytes of 99) must still read back, so the
  // events alone keep the buffer.
  payload.reset();
  EXPECT_EQ(events[99].span()[0], 99) << "the events keep the buffer alive";
}

}  // namespace
}  // namespace qel::mesh
