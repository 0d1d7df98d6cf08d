// Route records byte for byte, and how one record updates a route entry.
#include "src/adapter/qel/mesh/route_entry.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qel::mesh {
namespace {

using namespace test;

TEST(RouteRecord, EncodesEveryFieldLittleEndianAtItsOffset) {
  RouteRecord r;
  r.origin = NodeKey::from_node_id(0x0102030405060708ULL);
  r.sequence = 0x1112131415161718ULL;
  r.send_time_us = 0x2122232425262728ULL;
  r.status_word = 0x3132333435363738ULL;
  r.generation = 0x41424344u;
  r.capability_summary = 0x5152535455565758ULL;
  r.ttl = 3;
  r.hop_count = 0x69;
  r.flag70 = 0x70;
  r.flag71 = 0x71;
  const std::array<uint8_t, 72> expect = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,  // origin
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          //
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,                          // sequence
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,                          // send time
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,                          // status word
      0x44, 0x43, 0x42, 0x41,                                                  // generation
      0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51,                          // capability summary
      0x03, 0x69, 0x70, 0x71};
  EXPECT_EQ(r.encode(), expect);
  EXPECT_EQ(RouteRecord::decode(expect), r);
  EXPECT_EQ(r.origin.node_id(), 0x0102030405060708ULL);
}

struct RouteEntryTest : ::testing::Test {
  ManualClock clock;  // wall clock: 2026-01-01
  uint64_t now_us() const { return unix_nanos(clock.wall()) / 1000; }

  RouteRecord record(uint8_t hops, uint32_t generation, uint64_t age_us = 2'000) const {
    RouteRecord r;
    r.origin = NodeKey::from_node_id(9);
    r.sequence = 10;
    r.send_time_us = now_us() - age_us;
    r.status_word = 0xAA;
    r.generation = generation;
    r.capability_summary = 0xCC;
    r.hop_count = hops;
    r.flag70 = 1;
    r.flag71 = 2;
    return r;
  }
};

TEST_F(RouteEntryTest, ANewEntryTakesTheRecord) {
  const RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  EXPECT_EQ(e.hops, 4);
  EXPECT_EQ(e.next_hop, v4(1));
  EXPECT_EQ(e.delay_us, 2'000u);
  EXPECT_EQ(e.generation, 5u);
  EXPECT_EQ(e.highest_sequence, 10u);
  EXPECT_EQ(e.updated, clock.now());
}

TEST_F(RouteEntryTest, HopCountsNearTheCeilingGiveTheCeiling) {
  EXPECT_EQ(hops_after(0), 1);
  EXPECT_EQ(hops_after(253), 254);
  EXPECT_EQ(hops_after(254), 255);
  EXPECT_EQ(hops_after(255), 255);
}

TEST_F(RouteEntryTest, ALongerPathKeepsTheNextHopButRefreshesFlagsAndInstant) {
  RouteEntry e = RouteEntry::from_record(record(1, 5), v4(1), clock);
  clock.advance(1s);
  RouteRecord longer = record(4, 5, 9'000);
  longer.flag70 = 7;
  longer.flag71 = 8;
  longer.sequence = 11;
  e.apply_record(longer, v4(2), clock);
  EXPECT_EQ(e.next_hop, v4(1));
  EXPECT_EQ(e.hops, 2);
  EXPECT_EQ(e.delay_us, 2'000u);
  EXPECT_EQ(e.flag70, 7);
  EXPECT_EQ(e.flag71, 8);
  EXPECT_EQ(e.highest_sequence, 11u);
  EXPECT_EQ(e.updated, clock.now());
}

TEST_F(RouteEntryTest, AnEqualOrShorterPathIsAdopted) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  e.apply_record(record(3, 5, 4'000), v4(2), clock);
  EXPECT_EQ(e.next_hop, v4(2));
  EXPECT_EQ(e.delay_us, 4'000u);
  e.apply_record(record(0, 5, 1'000), v4(3), clock);
  EXPECT_EQ(e.hops, 1);
  EXPECT_EQ(e.next_hop, v4(3));
}

TEST_F(RouteEntryTest, ARecordFromTheFutureHasNoDelayAndAnOldSequenceStays) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  RouteRecord future = record(2, 5);
  future.send_time_us = now_us() + 1'000'000;
  future.sequence = 3;
  e.apply_record(future, v4(2), clock);
  EXPECT_EQ(e.delay_us, 0u);
  EXPECT_EQ(e.highest_sequence, 10u);
}

TEST_F(RouteEntryTest, OnlyANewerGenerationReplacesStatusSummaryAndTheCachedView) {
  RouteEntry e = RouteEntry::from_record(record(3, 5), v4(1), clock);
  e.cached_view->set(std::make_shared<int>(1));
  RouteRecord same = record(3, 5);
  same.status_word = 0xBB;
  same.capability_summary = 0xDD;
  e.apply_record(same, v4(1), clock);
  EXPECT_EQ(e.status_word, 0xAAu);
  EXPECT_EQ(e.capability_summary, 0xCCu);
  EXPECT_TRUE(e.cached_view->get());

  RouteRecord older = same;
  older.generation = 4;
  e.apply_record(older, v4(1), clock);
  EXPECT_EQ(e.generation, 5u);

  RouteRecord newer = same;
  newer.generation = 6;
  e.apply_record(newer, v4(1), clock);
  EXPECT_EQ(e.generation, 6u);
  EXPECT_EQ(e.status_word, 0xBBu);
  EXPECT_EQ(e.capability_summary, 0xDDu);
  EXPECT_FALSE(e.cached_view->get());
}

TEST_F(RouteEntryTest, AClockBeforeTheEpochMakesTheDelayZero) {
  ManualClock early(MonoTime(std::chrono::seconds(5)), WallTime(std::chrono::seconds(-100)));
  RouteRecord r = record(1, 1);
  r.send_time_us = 0;
  EXPECT_EQ(RouteEntry::from_record(r, v4(1), early).delay_us, 0u);
}

}  // namespace
}  // namespace qel::mesh
