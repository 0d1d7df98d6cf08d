// The way back into the mesh: what a node keeps of the nodes it was told to dial and the peers it
// lost, within its bounds.
#include "src/adapter/qel/mesh/upkeep/way_back_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

wire::PeerAddr at(uint16_t port) { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, port)); }

NoiseKey key(uint8_t b) {
  NoiseKey k{};
  k.fill(b);
  return k;
}

std::vector<uint64_t> nodes_of(const WayBackTable& t) {
  std::vector<uint64_t> out;
  for (const WayBackEntry& e : t.entries()) out.push_back(e.node_id);
  return out;
}

TEST(WayBackTable, ALostEntryStandsBeforeAToldOneAndLeavesWhenFoundWhileTheToldOneStays) {
  WayBackTable t;
  t.note_told(7, at(1), key(1));
  t.note_lost(7, at(2), key(2));
  t.note_told(8, at(3), key(3));
  ASSERT_TRUE(t.get(7));
  EXPECT_EQ(t.get(7)->addr, at(2)) << "the newer knowledge";
  EXPECT_FALSE(t.get(7)->told);
  EXPECT_EQ(nodes_of(t), (std::vector<uint64_t>{7, 8})) << "one entry per node, lost first";

  t.found(7);
  ASSERT_TRUE(t.get(7));
  EXPECT_EQ(t.get(7)->addr, at(1));
  EXPECT_TRUE(t.get(7)->told);
  EXPECT_EQ(t.lost_size(), 0u);
  EXPECT_EQ(t.told_size(), 2u);
  t.found(8);
  EXPECT_TRUE(t.get(8)) << "a told entry stays for the next time the node is cut off";
}

// A loss without a key updates the address of an entry that has one and is dropped otherwise: an
// entry that could never be dialled takes no place, so losses without keys (however many) push no
// real lost peer out.
TEST(WayBackTable, ALossWithoutAKeyKeepsTheKeyKnownBeforeAndIsNotKeptWithoutOne) {
  WayBackTable t(2, 2);
  EXPECT_TRUE(t.note_lost(7, at(1), key(1)));
  EXPECT_TRUE(t.note_lost(7, at(2), std::nullopt));
  ASSERT_TRUE(t.get(7));
  EXPECT_EQ(t.get(7)->addr, at(2));
  EXPECT_EQ(t.get(7)->key, key(1));

  size_t noted = 0;
  for (uint64_t n = 100; n < 1'100; ++n) noted += t.note_lost(n, at(3), std::nullopt) ? 1 : 0;
  EXPECT_EQ(noted, 0u);
  EXPECT_EQ(t.lost_size(), 1u);
  EXPECT_FALSE(t.get(100));
  EXPECT_EQ(nodes_of(t), std::vector<uint64_t>{7});
}

TEST(WayBackTable, EachPartHoldsItsBoundAndEvictsTheEntryNotedLongestAgo) {
  WayBackTable t(2, 3);
  for (uint64_t n = 1; n <= 5; ++n) t.note_lost(n, at(static_cast<uint16_t>(n)), key(1));
  EXPECT_EQ(t.lost_size(), 3u);
  EXPECT_EQ(nodes_of(t), (std::vector<uint64_t>{3, 4, 5}));
  t.note_lost(3, at(9), key(1));  // noted again: now the newest
  t.note_lost(6, at(6), key(1));
  EXPECT_EQ(nodes_of(t), (std::vector<uint64_t>{5, 3, 6}));

  for (uint64_t n = 10; n <= 12; ++n) t.note_told(n, at(static_cast<uint16_t>(n)), key(2));
  EXPECT_EQ(t.told_size(), 2u);
  EXPECT_FALSE(t.get(10));
  EXPECT_EQ(t.lost_size(), 3u) << "told entries never push out lost ones, nor the other way";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
