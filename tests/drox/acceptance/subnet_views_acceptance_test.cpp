// The subnet views of the running console, its own node on loopback: SUBNETS lists the node's
// own subnet alone with no member, its page shows the empty member list, and the console's node
// carries neither a gateway nor an aggregator.

#include "tests/drox/acceptance/console_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

class SubnetViewsAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(console_binary())) << console_binary();
  }
};

TEST_F(SubnetViewsAcceptance, SubnetsShowsTheLocalSubnetAloneAndTheGatewayAndAggregatorTabsTheirEmptyStates) {
  ConsoleSession console(160, 40);
  ASSERT_TRUE(console.wait_for("v0.37.0   ? help")) << console.capture();

  console.send_keys("H");
  auto subnets = console.wait_for("SUBNETS    local: global · 1 known · 0 peers    1/1");
  ASSERT_TRUE(subnets) << console.capture();
  EXPECT_NE(subnets->find("SUBNET      PARENT    DEPTH   MEMBERS   HEALTH    AGG    LOCAL"), std::string::npos)
      << *subnets;
  // One row: the node's own subnet, no member, no health, no aggregator, local.
  EXPECT_NE(subnets->find("▶   global      —         0       0         —         —      yes"), std::string::npos)
      << *subnets;

  console.send_keys("Enter");
  auto page = console.wait_for("no peers in this subnet");
  ASSERT_TRUE(page) << console.capture();
  EXPECT_NE(page->find("SUBNET    global"), std::string::npos) << *page;
  EXPECT_NE(page->find("members: 0    local:    yes"), std::string::npos) << *page;
  EXPECT_NE(page->find("MEMBERS    0 nodes"), std::string::npos) << *page;
  console.send_keys("Escape");
  EXPECT_TRUE(console.wait_for_gone("no peers in this subnet")) << console.capture();

  console.send_keys("V");
  EXPECT_TRUE(console.wait_for("no SubnetGateway installed on the local mesh")) << console.capture();
  console.send_keys("B");
  EXPECT_TRUE(console.wait_for("no AggregatorDaemon installed on the drox")) << console.capture();

  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::acceptance
