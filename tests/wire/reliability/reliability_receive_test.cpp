// Receive-side tracking of the reliability modes: the cumulative position, ranges received ahead
// of it, the negative-acknowledgement bitmap and the limits on reordering.
#include "wire/src/reliability/reliability_mode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// Used to place the receive position at the very top of the 64-bit sequence space, where a
// careless increment would wrap to zero.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Builds a fresh reliable mode and feeds it the given sequences in order, ignoring whether each is
// accepted; the default window of 128 keeps every sequence used by these tests within reach.
ReliableMode receive_all(const std::vector<uint64_t>& sequences, const Clock& clock, uint64_t window = 128) {
  ReliableMode m(window, clock);
  for (uint64_t s : sequences) m.on_receive(s);
  return m;
}

TEST(ReliableReceive, TracksPositionRangesAndBitmap) {
  ManualClock clock;
  struct Case {
    const char* name;
    std::vector<uint64_t> received;
    uint64_t position;
    std::vector<AckRange> ranges;
    std::optional<AckBitmap> bitmap;
  };
  // Bitmap bit k means point + 1 + k is missing, up to the highest sequence held: with 0 and 5
  // received the point is 1, so 2, 3 and 4 are missing, giving 0b0111, and 5 is clear. With 65 as
  // the highest, bit 63 is the only clear bit.
  const Case cases[] = {
      {"in order after a gap fills", {0, 2, 3, 1}, 4, {}, std::nullopt},
      {"nothing above the highest counts", {0, 2, 3}, 1, {{2, 4}}, AckBitmap{1, 0}},
      {"gap below a lone packet", {0, 5}, 1, {{5, 6}}, AckBitmap{1, 0b0111}},
      {"only the position missing", {1}, 0, {{1, 2}}, AckBitmap{0, 0}},
      {"highest at the last bit", {0, 65}, 1, {{65, 66}}, AckBitmap{1, ~(uint64_t{1} << 63)}},
      {"a range past the bitmap sets every missing bit", {0, 3, 66}, 1, {{3, 4}, {66, 67}}, AckBitmap{1, ~uint64_t{0b10}}},
      {"nothing inside the bitmap", {0, 70}, 1, {{70, 71}}, AckBitmap{1, ~uint64_t{0}}},
      {"ranges merge across a filled hole", {2, 4, 3}, 0, {{2, 5}}, AckBitmap{0, 0b1}},
      {"a range grows downwards", {3, 2}, 0, {{2, 4}}, AckBitmap{0, 0b1}},
      {"filling the position swallows the next range", {1, 2, 0}, 3, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ReliableMode m = receive_all(c.received, clock);
    EXPECT_EQ(m.receive_cumulative(), c.position) << c.name;
    // For the reliable mode the optional position always carries the same value as the cumulative
    // point.
    EXPECT_EQ(m.receive_position(), std::optional<uint64_t>(c.position)) << c.name;
    EXPECT_EQ(m.receive_ranges(), c.ranges) << c.name;
    EXPECT_EQ(m.ack_bitmap(), c.bitmap) << c.name;
    // Gaps are reported exactly when some range is held ahead of the position.
    EXPECT_EQ(m.has_receive_gaps(), !c.ranges.empty()) << c.name;
  }
}

// on_receive returns true only for a sequence it has not seen, whether that sequence is at the
// position or ahead of it.
TEST(ReliableReceive, RefusesDuplicatesAndCountsWhatItAccepts) {
  ManualClock clock;
  ReliableMode m(128, clock);
  EXPECT_TRUE(m.on_receive(0));
  EXPECT_FALSE(m.on_receive(0));  // below the position
  EXPECT_TRUE(m.on_receive(5));
  EXPECT_FALSE(m.on_receive(5));  // inside a range
  EXPECT_TRUE(m.on_receive(6));
  EXPECT_TRUE(m.on_receive(4));
  EXPECT_FALSE(m.on_receive(6));
  // Counts 5, 6 and 4, the three accepted above the position of 1; the repeats are not counted.
  EXPECT_EQ(m.stats().accepted_ahead, 3u);
  // 4 extends the range [5, 7) downwards instead of opening a new one.
  EXPECT_EQ(m.receive_ranges(), (std::vector<AckRange>{{4, 7}}));
}

// The reach is the window clamped into [64, 16384], so 32 and 0 both give 64, and 100000 gives
// 16384; from position 0, the reach itself is accepted and reach + 1 is refused.
TEST(ReliableReceive, ReorderReachIsTheClampedWindow) {
  ManualClock clock;
  struct Case {
    uint64_t window;
    uint64_t reach;
  };
  for (const Case c : {Case{128, 128}, Case{32, 64}, Case{0, 64}, Case{16384, 16384}, Case{100000, 16384}}) {
    ReliableMode m(c.window, clock);
    // The out-of-reach sequence is tried first so that the counter shows exactly one refusal for
    // each mode.
    EXPECT_FALSE(m.on_receive(c.reach + 1)) << "window " << c.window;
    EXPECT_EQ(m.stats().refused_beyond_window, 1u);
    EXPECT_TRUE(m.on_receive(c.reach)) << "window " << c.window;
  }
}

// Receiving 0 is held back so that each even sequence from 2 to top stands as its own range; the
// window of 16384 keeps reach from being the limit.
TEST(ReliableReceive, HoldsABoundedNumberOfRanges) {
  ManualClock clock;
  ReliableMode m(16384, clock);
  constexpr uint64_t kRanges = ReliableMode::kMaxReceiveRanges;
  const uint64_t top = 2 * kRanges;
  for (uint64_t s = 2; s <= top; s += 2) ASSERT_TRUE(m.on_receive(s));  // every range there may be
  ASSERT_EQ(m.receive_ranges().size(), kRanges);
  // The sequence top + 2 would open a range of its own and is refused, whereas top + 1 below only
  // extends an existing range.
  EXPECT_FALSE(m.on_receive(top + 2));  // would need one more
  EXPECT_EQ(m.stats().refused_too_many_gaps, 1u);
  EXPECT_TRUE(m.on_receive(top + 1));   // extends the highest
  EXPECT_TRUE(m.on_receive(3));         // joins (2, 3) and (4, 5)
  EXPECT_EQ(m.receive_ranges().size(), kRanges - 1);
  EXPECT_TRUE(m.on_receive(top + 4));   // room again
  // A repeat is refused and counted, below the point and within a range alike.
  EXPECT_FALSE(m.on_receive(4));
  // Filling 0 moves the position only to 1, since 1 is still missing, so 0 then becomes a repeat
  // below the point.
  m.on_receive(0);
  EXPECT_FALSE(m.on_receive(0));
  EXPECT_EQ(m.stats().duplicates_received, 2u);
}

// take_ranges_changed reports and clears a flag that only the opening of a new range sets; growing
// either end of a range leaves it clear.
TEST(ReliableReceive, RangesChangedMarksOnlyNewRanges) {
  ManualClock clock;
  ReliableMode m(128, clock);
  m.on_receive(3);
  EXPECT_TRUE(m.take_ranges_changed());
  EXPECT_FALSE(m.take_ranges_changed());
  m.on_receive(4);  // extends
  m.on_receive(2);  // extends downwards
  EXPECT_FALSE(m.take_ranges_changed());
  m.on_receive(9);
  EXPECT_TRUE(m.take_ranges_changed());
}

// ack_ranges(n) returns at most n ranges, taking the highest first.
TEST(ReliableReceive, AckRangesAreHighestFirstAndBounded) {
  ManualClock clock;
  ReliableMode m = receive_all({2, 5, 6, 9, 12}, clock);
  EXPECT_EQ(m.ack_ranges(16), (std::vector<AckRange>{{12, 13}, {9, 10}, {5, 7}, {2, 3}}));
  EXPECT_EQ(m.ack_ranges(2), (std::vector<AckRange>{{12, 13}, {9, 10}}));
  EXPECT_TRUE(m.ack_ranges(0).empty());
}

// From position 2 with [5, 8) and [10, 12): a target at or below the position changes nothing and
// returns false, a target in a gap becomes the position, and a target touching a range carries the
// position to that range's end, dropping the range.
TEST(ReliableReceive, AdvanceMovesThroughTheRangeItLandsIn) {
  ManualClock clock;
  struct Case {
    const char* name;
    uint64_t to;
    bool changed;
    uint64_t position;
    std::vector<AckRange> ranges;
  };
  const Case cases[] = {
      {"below the position", 1, false, 2, {{5, 8}, {10, 12}}},
      {"at the position", 2, false, 2, {{5, 8}, {10, 12}}},
      {"into a gap", 3, true, 3, {{5, 8}, {10, 12}}},
      {"onto a range start", 5, true, 8, {{10, 12}}},
      {"inside a range", 6, true, 8, {{10, 12}}},
      {"at a range end", 8, true, 8, {{10, 12}}},
      {"past every range", 20, true, 20, {}},
  };
  for (const Case& c : cases) {
    ReliableMode m = receive_all({0, 1, 5, 6, 7, 10, 11}, clock);
    ASSERT_EQ(m.receive_cumulative(), 2u);
    EXPECT_EQ(m.advance_receive_position(c.to), c.changed) << c.name;
    EXPECT_EQ(m.receive_cumulative(), c.position) << c.name;
    EXPECT_EQ(m.receive_ranges(), c.ranges) << c.name;
  }
}

// Setting the position discards every held range and refuses anything below the new point;
// reset_receive returns the position to 0 with no ranges.
TEST(ReliableReceive, SetAndResetClearRanges) {
  ManualClock clock;
  ReliableMode m = receive_all({0, 3, 9}, clock);
  m.set_receive_position(100);
  EXPECT_EQ(m.receive_cumulative(), 100u);
  EXPECT_FALSE(m.has_receive_gaps());
  EXPECT_FALSE(m.on_receive(99));
  EXPECT_TRUE(m.on_receive(100));
  m.on_receive(105);
  m.reset_receive();
  EXPECT_EQ(m.receive_cumulative(), 0u);
  EXPECT_FALSE(m.has_receive_gaps());
  EXPECT_TRUE(m.on_receive(0));
}

// kMax is refused both before and after the position reaches it, so the cumulative point tops out
// at kMax instead of wrapping.
TEST(ReliableReceive, TheTopOfTheSequenceRangeNeverWrapsThePosition) {
  ManualClock clock;
  ReliableMode m(128, clock);
  m.set_receive_position(kMax - 2);
  EXPECT_TRUE(m.on_receive(kMax - 1));
  EXPECT_EQ(m.ack_bitmap(), (AckBitmap{kMax - 2, 0}));
  EXPECT_FALSE(m.on_receive(kMax));
  EXPECT_TRUE(m.on_receive(kMax - 2));
  EXPECT_EQ(m.receive_cumulative(), kMax);
  EXPECT_FALSE(m.on_receive(kMax));
  EXPECT_EQ(m.receive_cumulative(), kMax);
}

// Fire-and-forget accepts repeats and jumps alike, and its position moves only when the exact next
// sequence arrives: after 0, 0 and 5 it is 1. Setting the position, advancing it and asking for
// acknowledgements all leave that position unchanged.
TEST(FireAndForgetReceive, AcceptsEverythingAndTracksTheNextExpected) {
  FireAndForgetMode m;
  EXPECT_EQ(m.receive_position(), std::nullopt);
  EXPECT_TRUE(m.on_receive(0));
  EXPECT_TRUE(m.on_receive(0));
  EXPECT_TRUE(m.on_receive(5));
  EXPECT_EQ(m.receive_position(), std::optional<uint64_t>(1));
  EXPECT_TRUE(m.on_receive(1));
  EXPECT_EQ(m.receive_position(), std::optional<uint64_t>(2));
  EXPECT_EQ(m.receive_cumulative(), 0u);
  EXPECT_EQ(m.ack_bitmap(), std::nullopt);
  EXPECT_TRUE(m.ack_ranges(16).empty());
  EXPECT_FALSE(m.has_receive_gaps());
  EXPECT_FALSE(m.advance_receive_position(10));
  m.set_receive_position(10);
  EXPECT_EQ(m.receive_position(), std::optional<uint64_t>(2));
  m.reset_receive();
  EXPECT_EQ(m.receive_position(), std::nullopt);
  EXPECT_EQ(m.name(), "fire-and-forget");
}

// Only the reliable implementation starts with a receive position of 0.
TEST(ReliabilityModeCreate, ChoosesTheImplementation) {
  ManualClock clock;
  auto reliable = ReliabilityMode::create(true, 64, clock);
  auto plain = ReliabilityMode::create(false, 64, clock);
  EXPECT_TRUE(reliable->is_reliable());
  EXPECT_EQ(reliable->name(), "reliable");
  EXPECT_FALSE(plain->is_reliable());
  EXPECT_EQ(reliable->receive_position(), std::optional<uint64_t>(0));
}

}  // namespace
}  // namespace qel::wire
