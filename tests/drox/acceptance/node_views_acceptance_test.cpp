// The node views as an operator sees them in the built binary under tmux: the QEL.MAP tab with
// the console's own node at the centre of the map, the NODES tab with its self row, and the node
// page opened with Enter from each and closed with Esc.

#include "tests/drox/acceptance/console_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

class NodeViewsAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(console_binary())) << console_binary();
  }
};

TEST_F(NodeViewsAcceptance, TheMapAndTheNodeTableShowTheOwnNodeAndOpenItsPage) {
  ConsoleSession console(200, 50);
  // QEL.MAP is the tab shown at start: one node, the console's own, a storage node, cursored.
  const auto map = console.wait_for("MESH.PROXIMITY    1 nodes · 0 edges · 1 dataforts    1/1");
  ASSERT_TRUE(map) << console.capture();
  EXPECT_NE(map->find("▶ MESH.EVENTS    "), std::string::npos) << *map;
  EXPECT_NE(map->find("◆ NODE   ■ DATAFORT   ◆ DEGRADED   ◇ UNREACHABLE   [Enter] detail"), std::string::npos)
      << *map;
  // The cursored node: its glyph between brackets, then its id and label (the first of its tags).
  const size_t open = map->find("[  ■  ]");
  ASSERT_NE(open, std::string::npos) << *map;
  const std::string line = map->substr(open, map->find('\n', open) - open);
  EXPECT_NE(line.find(".compute.daemon"), std::string::npos) << line;

  console.send_keys("Enter");
  const auto page = console.wait_for("[Esc] back");
  ASSERT_TRUE(page) << console.capture();
  EXPECT_NE(page->find("▶ NODE    0x"), std::string::npos) << *page;
  EXPECT_NE(page->find("● Healthy"), std::string::npos) << *page;
  EXPECT_NE(page->find("  version   0.37.0"), std::string::npos) << *page;
  EXPECT_NE(page->find("      compute.daemon"), std::string::npos) << *page;
  EXPECT_NE(page->find("▶ DATAFORT    local    overflow    off"), std::string::npos) << *page;
  EXPECT_NE(page->find("▶ PLACEMENT    0 daemons · 0 chains held"), std::string::npos) << *page;
  console.send_keys("Escape");
  console.send_keys("2");
  const auto nodes = console.wait_for("NODES    1 live · 1 healthy · 0 degraded    1/1");
  ASSERT_TRUE(nodes) << console.capture();
  EXPECT_NE(nodes->find("NODE                    HEALTH       RTT      CPU    MEM    DISK   SAT    DAEMONS   MAINT"),
            std::string::npos)
      << *nodes;
  EXPECT_NE(nodes->find("Healthy      self"), std::string::npos) << *nodes;
  // Neither NAT traversal anchors nor ICE exist in this build.
  const size_t row = nodes->find("Healthy      self");
  ASSERT_NE(row, std::string::npos);
  const std::string self_row = nodes->substr(row, nodes->find('\n', row) - row);
  EXPECT_NE(self_row.find("not in this build      not in this build"), std::string::npos) << self_row;

  console.send_keys("Enter");
  EXPECT_TRUE(console.wait_for("▶ PLACEMENT    0 daemons · 0 chains held")) << console.capture();
  console.send_keys("Escape");
  EXPECT_TRUE(console.wait_for_gone("[Esc] back")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::acceptance
