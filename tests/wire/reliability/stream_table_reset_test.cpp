// Emptying a stream table for reuse: streams, held packets, pending resets and close records go;
// generations keep counting, so an old reservation never touches a stream opened after; a stream
// reopened under an old id starts afresh.
#include "wire/src/reliability/stream_table_reset.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

constexpr uint64_t kSession = 91;

DecryptedPacket held_packet(uint64_t sequence) {
  PacketHeader h;
  h.sequence = sequence;
  return DecryptedPacket{h, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), SharedBytes::zeroed(40)};
}

TEST(StreamTableReset, LeavesNothingBehind) {
  ManualClock clock;
  auto table = std::make_shared<StreamTable>(kSession, true, clock);
  for (uint64_t id = 1; id <= 3; ++id) table->open_stream_entry(id, true, 1, 64'000);
  auto e = table->find_stream(2);
  ASSERT_EQ(table->hold_packet(*e, held_packet(9)), HoldOutcome::Held);
  ASSERT_EQ(table->hold_packet(*e, held_packet(12)), HoldOutcome::Held);
  table->queue_stream_reset(7);
  ASSERT_EQ(table->close_stream(3, kSession, table->find_stream(3)->generation()), CloseStatus::kClosed);
  ASSERT_TRUE(table->was_recently_closed(3));

  EXPECT_EQ(reset_stream_table(*table, clock), 2u);
  EXPECT_EQ(table->stream_count(), 0u);
  EXPECT_EQ(table->held_packet_count(), 0u);
  EXPECT_EQ(table->closed_record_count(), 0u);
  EXPECT_TRUE(table->take_pending_resets().empty());
  EXPECT_FALSE(e->open());
  // The entry has left the table: nothing more is held into it.
  EXPECT_EQ(table->hold_packet(*e, held_packet(13)), HoldOutcome::Refused);
  EXPECT_EQ(table->held_packet_count(), 0u);

  // An empty table resets to the same state.
  EXPECT_EQ(reset_stream_table(*table, clock), 0u);
  EXPECT_EQ(table->closed_record_count(), 0u);
}

TEST(StreamTableReset, AStreamOpenedAfterIsNewAndOldReservationsMissIt) {
  ManualClock clock;
  auto table = std::make_shared<StreamTable>(kSession, false, clock);
  const uint64_t before = table->open_stream_entry(1, true, 1, 10'000);
  auto old = reserve_stream_credit(table, 1, kSession, before, 4'000, 2, true);
  ASSERT_TRUE(old.ok());

  reset_stream_table(*table, clock);
  const uint64_t after = table->open_stream_entry(1, true, 1, 10'000);
  EXPECT_GT(after, before);
  auto fresh = table->find_stream(1);
  EXPECT_EQ(fresh->credit_available(), 10'000u);
  EXPECT_EQ(fresh->reliable_start(), std::nullopt);
  EXPECT_FALSE(reserve_stream_credit(table, 1, kSession, before, 1, 1, true).ok());

  // Giving the old reservation back leaves the new stream's credit alone.
  release_stream_credit(old->guard);
  EXPECT_EQ(fresh->credit_available(), 10'000u);
  auto first = reserve_stream_credit(table, 1, kSession, after, 1'000, 1, true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first_sequence, 0u);
  EXPECT_TRUE(first->start);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::wire
