// Route records byte for byte, and how one record updates a route entry.
#include "src/adapter/qel/mesh/route_entry.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qel::mesh {
// Checks that a RouteRecord encodes to a fixed 72-byte little-endian layout and decodes back to an
// equal record, and that a reflood rewrites only the TTL, hop count and first capability byte. It
// also checks how RouteEntry::from_record builds an entry and how apply_record folds later records
// into it. The RouteEntryTest fixture builds records whose timestamps are set relative to a
// ManualClock, so ages can be asserted in microseconds. Tests then vary hop count, age, sequence
// and summary version, or advance the clock, and check which entry fields move.
inline namespace QEL_TEST_LOCAL {

using namespace test;

// Every field gets distinct byte values, so a field written at the wrong offset or in the wrong
// byte order shows up. The 32-byte origin key holds the node id in its first 8 bytes,
// little-endian, with the rest zero. The decode check proves the layout round-trips.
TEST(RouteRecord, EncodesEveryFieldLittleEndianAtItsOffset) {
  RouteRecord r;
  r.origin = NodeKey::from_node_id(0x0102030405060708ULL);
  r.sequence = 0x1112131415161718ULL;
  r.ttl = 3;
  r.hop_count = 0x29;
  r.timestamp_us = 0x3132333435363738ULL;
  r.summary_value = 0x4142434445464748ULL;
  r.summary_version = 0x51525354u;
  r.status_byte = 0x62;
  r.state_byte = 0x03;
  r.capability_summary = {0x01, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71};
  const std::array<uint8_t, 72> expect = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,  // origin key
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          //
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,                          // 32 sequence
      0x03, 0x29,                                                              // 40 TTL, 41 hop count
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,                          // 42 timestamp
      0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41,                          // 50 summary value
      0x54, 0x53, 0x52, 0x51,                                                  // 58 summary version
      0x62, 0x03,                                                              // 62 status, 63 state
      0x01, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71};                         // 64 capability summary
  EXPECT_EQ(r.encode(), expect);
  EXPECT_EQ(RouteRecord::decode(expect), r);
  EXPECT_EQ(r.origin_node_id(), 0x0102030405060708ULL);
}

TEST(RouteRecord, ARefloodChangesOnlyTtlHopCountAndTheSummaryFlag) {
  struct Case {
    uint8_t ttl, hops, flag;
    uint8_t ttl_after, hops_after, flag_after;
  };
  // Each case gives TTL, hops and flag before and after. TTL drops by one (200 becomes 199). Hops
  // rise by one but stop at 255, so 255 stays 255 and 254 becomes 255. A nonzero first capability
  // byte (7 or 0x80) becomes 1, and 0 stays 0.
  const Case cases[] = {{1, 0, 0, 0, 1, 0}, {3, 14, 1, 2, 15, 1}, {200, 255, 7, 199, 255, 1}, {2, 254, 0x80, 1, 255, 1}};
  for (const Case& c : cases) {
    RouteRecord r;
    r.origin = NodeKey::from_node_id(5);
    r.sequence = 9;
    r.ttl = c.ttl;
    r.hop_count = c.hops;
    r.state_byte = 2;
    r.capability_summary = {c.flag, 1, 2, 3, 4, 5, 6, 7};
    const RouteRecordBytes in = r.encode();
    // The expected bytes start as a copy of the input with only offsets 40, 41 and 64 patched, so
    // any other byte the reflood touches fails the comparison.
    RouteRecordBytes expect = in;
    expect[40] = c.ttl_after;
    expect[41] = c.hops_after;
    expect[64] = c.flag_after;
    EXPECT_EQ(reflooded(in), expect) << int(c.ttl) << "/" << int(c.hops) << "/" << int(c.flag);
  }
}

struct RouteEntryTest : ::testing::Test {
  ManualClock clock;  // wall clock: 2026-01-01
  // Wall time in microseconds since the epoch; record timestamps are measured against it.
  uint64_t now_us() const { return unix_nanos(clock.wall()) / 1000; }

  // Builds a record from origin 9 at sequence 10 whose timestamp lies age_us before now. Only
  // hops, summary version and age vary between tests.
  RouteRecord record(uint8_t hops, uint32_t version, uint64_t age_us = 2'000) const {
    RouteRecord r;
    r.origin = NodeKey::from_node_id(9);
    r.sequence = 10;
    r.timestamp_us = now_us() - age_us;
    r.summary_value = 0xAA;
    r.summary_version = version;
    r.capability_summary = {0xCC};
    r.hop_count = hops;
    r.status_byte = 1;
    r.state_byte = 2;
    return r;
  }
};

TEST_F(RouteEntryTest, ANewEntryTakesTheRecord) {
  // The entry counts one more hop than the record (3 becomes 4). Its age is now minus timestamp
  // (2000 µs), its highest sequence is the record's 10, and updated is the monotonic now.
  const RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  EXPECT_EQ(e.hops, 4);
  EXPECT_EQ(e.neighbour, v4(1));
  EXPECT_EQ(e.age_us, 2'000u);
  EXPECT_EQ(e.summary_version, 5u);
  EXPECT_EQ(e.highest_sequence, 10u);
  EXPECT_EQ(e.updated, clock.now());
}

// hops_after adds one and saturates at 255, so a record at the ceiling is not wrapped to 0.
TEST_F(RouteEntryTest, HopCountsNearTheCeilingGiveTheCeiling) {
  EXPECT_EQ(hops_after(0), 1);
  EXPECT_EQ(hops_after(253), 254);
  EXPECT_EQ(hops_after(254), 255);
  EXPECT_EQ(hops_after(255), 255);
}

TEST_F(RouteEntryTest, ALongerPathKeepsTheNeighbourButRefreshesStatusStateAndInstant) {
  RouteEntry e = RouteEntry::from_record(record(1, 5), v4(1), clock);
  clock.advance(1s);
  // Hop count 4 gives a 5-hop path, longer than the entry's 2, so neighbour, hops and age stay
  // from the first record. Status, state, sequence (11 > 10) and the updated instant are still
  // refreshed.
  RouteRecord longer = record(4, 5, 9'000);
  longer.status_byte = 7;
  longer.state_byte = 3;
  longer.sequence = 11;
  e.apply_record(longer, v4(2), clock);
  EXPECT_EQ(e.neighbour, v4(1));
  EXPECT_EQ(e.hops, 2);
  EXPECT_EQ(e.age_us, 2'000u);
  EXPECT_EQ(e.status_byte, 7);
  EXPECT_EQ(e.state_byte, 3);
  EXPECT_EQ(e.highest_sequence, 11u);
  EXPECT_EQ(e.updated, clock.now());
}

TEST_F(RouteEntryTest, AnEqualOrShorterPathIsAdopted) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  // Hop count 3 gives 4 hops, equal to the entry, so this path is adopted and its neighbour and
  // age are taken. The next record, at hop count 0, gives 1 hop and also wins.
  e.apply_record(record(3, 5, 4'000), v4(2), clock);
  EXPECT_EQ(e.neighbour, v4(2));
  EXPECT_EQ(e.age_us, 4'000u);
  e.apply_record(record(0, 5, 1'000), v4(3), clock);
  EXPECT_EQ(e.hops, 1);
  EXPECT_EQ(e.neighbour, v4(3));
}

TEST_F(RouteEntryTest, ARecordFromTheFutureHasNoDelayAndAnOldSequenceStays) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  RouteRecord future = record(2, 5);
  future.timestamp_us = now_us() + 1'000'000;
  future.sequence = 3;
  // With 3 hops this path beats the entry's 4 and is adopted. Its timestamp lies 1 s ahead of now,
  // so the age clamps to 0 instead of wrapping. Sequence 3 is below 10, so the highest sequence
  // stays 10.
  e.apply_record(future, v4(2), clock);
  EXPECT_EQ(e.age_us, 0u);
  EXPECT_EQ(e.highest_sequence, 10u);
}

TEST_F(RouteEntryTest, OnlyANewerSummaryVersionReplacesTheSummaryAndTheCachedView) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  // A cached view is set so that its clearing can be observed.
  e.cached_view->set(std::make_shared<int>(1));
  RouteRecord same = record(3, 5);
  same.summary_value = 0xBB;
  same.capability_summary = {0xDD};
  // Equal version 5 keeps the stored summary value, capability bytes and cached view, even though
  // the record carries new ones. Version 4 below keeps 5; only 6 replaces them and empties the
  // view.
  e.apply_record(same, v4(1), clock);
  EXPECT_EQ(e.summary_value, 0xAAu);
  EXPECT_EQ(e.capability_summary, CapabilitySummaryBytes{0xCC});
  EXPECT_TRUE(e.cached_view->get());

  RouteRecord older = same;
  older.summary_version = 4;
  e.apply_record(older, v4(1), clock);
  EXPECT_EQ(e.summary_version, 5u);

  RouteRecord newer = same;
  newer.summary_version = 6;
  e.apply_record(newer, v4(1), clock);
  EXPECT_EQ(e.summary_version, 6u);
  EXPECT_EQ(e.summary_value, 0xBBu);
  EXPECT_EQ(e.capability_summary, CapabilitySummaryBytes{0xDD});
  EXPECT_FALSE(e.cached_view->get());
}

TEST_F(RouteEntryTest, AClockBeforeTheEpochMakesTheAgeZero) {
  // The wall clock is 100 s before the epoch, so now in microseconds would be negative. The age
  // comes out 0 rather than a wrapped unsigned value.
  ManualClock early(MonoTime(std::chrono::seconds(5)), WallTime(std::chrono::seconds(-100)));
  RouteRecord r = record(1, 1);
  r.timestamp_us = 0;
  EXPECT_EQ(RouteEntry::from_record(r, v4(1), early).age_us, 0u);
}

}  // namespace
}  // namespace qel::mesh
