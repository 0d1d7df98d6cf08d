// The CHAINS tab read back from the cell buffer: the empty state, the title's counts, the status
// cells, the leader and holder cells, a cursor beyond the last chain and long ids.

#include "drox/src/tabs/chains.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_in_row;

grivix::ChainView chain(std::vector<uint64_t> holders, std::optional<uint32_t> target,
                        std::optional<uint64_t> leader = std::nullopt) {
  grivix::ChainView c;
  c.holders = std::move(holders);
  c.target = target;
  c.leader = leader;
  return c;
}

widgets::Buffer draw(const std::map<uint64_t, grivix::ChainView>& chains, uint64_t cursor, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, 140, h});
  render_chains_tab(buf, buf.area(), chains, cursor);
  return buf;
}

// Columns 2, 16, 4, 7, 10, 18, rest; two blanks apart, from x = 1.
constexpr uint16_t kChain = 5, kHeld = 23, kDesired = 29, kStatus = 38, kLeader = 50, kHolders = 70;

TEST(ChainsTab, EmptyMapShowsTheEmptyState) {
  const widgets::Buffer buf = draw({}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "CHAINS    0 chains"));
  bool headline = false;
  for (uint16_t y = 0; y < 12; ++y) headline = headline || find_in_row(buf, y, "no replicas reported yet");
  EXPECT_TRUE(headline);
}

TEST(ChainsTab, CountsStatusesLeadersAndHolders) {
  const std::map<uint64_t, grivix::ChainView> chains{
      {0x2a, chain({0x11, 0x12, 0x13}, std::nullopt, 0x12)},
      {0x2b, chain({0x11, 0x12}, 3, 0x11)},
      {0x2c, chain({0x11, 0x12, 0x13, 0x14}, 3, 0x19)},
      {0x2d, chain({}, 1)},
      {0x2e, chain({0x11, 0x12, 0x13, 0x14, 0x15, 0x16}, 6, 0x15)},
  };
  const widgets::Buffer buf = draw(chains, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "CHAINS    5 chains · 2 ok · 2 under · 1 over · 1 leaderless    1/5"));
  // No desired count.
  EXPECT_EQ(cells_text(buf, kChain, 2, 16), "chain.0x2a      ");
  EXPECT_EQ(cells_text(buf, kHeld, 2, 4), "   3");
  EXPECT_EQ(cells_text(buf, kDesired, 2, 7), "      —");
  EXPECT_EQ(cells_text(buf, kStatus, 2, 1), "—");
  EXPECT_EQ(buf.at(kStatus, 2).fg, palette::kMuted);
  EXPECT_EQ(cells_text(buf, kHolders, 2, 17), "0x11, 0x12, 0x13 ");
  EXPECT_TRUE(buf.at(kHolders + 6, 2).bold);  // the leader among the holders
  EXPECT_FALSE(buf.at(kHolders, 2).bold);
  // Short and over.
  EXPECT_EQ(cells_text(buf, kStatus, 3, 8), "under -1");
  EXPECT_EQ(buf.at(kStatus, 3).fg, palette::kWarn);
  EXPECT_EQ(cells_text(buf, kStatus, 4, 7), "over +1");
  EXPECT_EQ(buf.at(kStatus, 4).fg, palette::kWarn);
  // A leader that holds nothing: shown, and no holder is bold.
  EXPECT_EQ(cells_text(buf, kLeader, 4, 4), "0x19");
  for (uint16_t x = kHolders; x < kHolders + 18; ++x) EXPECT_FALSE(buf.at(x, 4).bold) << x;
  // No holders and no leader.
  EXPECT_EQ(cells_text(buf, kHeld, 5, 4), "   0");
  EXPECT_EQ(cells_text(buf, kStatus, 5, 8), "under -1");
  EXPECT_EQ(cells_text(buf, kLeader, 5, 1), "—");
  EXPECT_EQ(buf.at(kLeader, 5).fg, palette::kAlert);
  EXPECT_EQ(cells_text(buf, kHolders, 5, 1), "—");
  EXPECT_EQ(buf.at(kHolders, 5).fg, palette::kAlert);
  // Six holders: four ids, then the rest counted.
  EXPECT_EQ(cells_text(buf, kHolders, 6, 34), "0x11, 0x12, 0x13, 0x14  +2 more   ");
  EXPECT_EQ(cells_text(buf, kStatus, 6, 2), "ok");
  EXPECT_EQ(buf.at(kStatus, 6).fg, palette::kAccent);
}

TEST(ChainsTab, CursorBeyondTheLastChainAndWindow) {
  std::map<uint64_t, grivix::ChainView> chains;
  for (uint64_t id = 0; id < 30; ++id) chains[id] = chain({1}, 1, 1);
  const widgets::Buffer buf = draw(chains, 99, 13);
  EXPECT_TRUE(find_in_row(buf, 0, "30/30    ▲ 21 more"));
  EXPECT_FALSE(find_in_row(buf, 0, "▼"));
  // Nine rows: the marker in the title costs one.
  EXPECT_EQ(cells_text(buf, kChain, 2, 10), "chain.0x15");
  EXPECT_EQ(cells_text(buf, kChain, 10, 10), "chain.0x1d");
  EXPECT_EQ(cells_text(buf, kChain, 11, 10), "          ");
  for (uint16_t y = 2; y < 12; ++y) EXPECT_EQ(buf.at(1, y).symbol(), " ") << y;
}

TEST(ChainsTab, LongChainIdsAreCut) {
  const widgets::Buffer buf = draw({{0xfedcba9876543210, chain({1}, 1)}}, 0);
  EXPECT_EQ(cells_text(buf, kChain, 2, 18), "chain.0xfedcba98  ");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
