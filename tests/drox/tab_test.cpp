// The tabs: keys, titles and the cycle, FAILURES outside it.

#include "drox/src/tab.hpp"

#include <gtest/gtest.h>

namespace qel::drox {
// Checks the tab helpers. next_tab and prev_tab walk kTabCycle in bar order and wrap at both ends.
// A tab outside the cycle, whether Failures or an out-of-range enum value, steps to QelMap in both
// directions. tab_for_key, tab_key and tab_title agree for each bound key, and an unbound key maps
// to nullopt.
inline namespace QEL_TEST_LOCAL {

TEST(TabCycle, NextAndPreviousWalkTheBarOrderAndWrap) {
  struct Case {
    Tab from;
    Tab next;
    Tab prev;
  };
  for (const Case& c : {
           Case{Tab::QelMap, Tab::Nodes, Tab::Audit},
           Case{Tab::Blobs, Tab::Migrations, Tab::Qrpc},
           Case{Tab::Migrations, Tab::Chains, Tab::Blobs},
           Case{Tab::Chains, Tab::Logs, Tab::Migrations},
           Case{Tab::Logs, Tab::Subnets, Tab::Chains},
           Case{Tab::Aggregators, Tab::Audit, Tab::Gateways},
           Case{Tab::Audit, Tab::QelMap, Tab::Aggregators},
           Case{Tab::Failures, Tab::QelMap, Tab::QelMap},
           Case{static_cast<Tab>(200), Tab::QelMap, Tab::QelMap},
       }) {
    EXPECT_EQ(next_tab(c.from), c.next) << int(c.from);
    EXPECT_EQ(prev_tab(c.from), c.prev) << int(c.from);
  }
  // Fourteen steps bring every cycle tab back to itself.
  for (Tab t : kTabCycle) {
    Tab walk = t;
    // Fourteen steps return each tab to itself exactly when the cycle's length divides fourteen.
    for (int i = 0; i < 14; ++i) walk = next_tab(walk);
    EXPECT_EQ(walk, t);
  }
}

TEST(TabKeys, EveryTabHasItsKeyAndTitleFailuresIncluded) {
  struct Case {
    char32_t key;
    Tab tab;
    const char* title;
  };
  for (const Case& c : {Case{U'1', Tab::QelMap, "QEL.MAP"}, Case{U'0', Tab::Logs, "LOGS"},
                        Case{U'8', Tab::Migrations, "MIGRATIONS"}, Case{U'9', Tab::Chains, "CHAINS"},
                        Case{U'U', Tab::Audit, "AUDIT"}, Case{U'H', Tab::Subnets, "SUBNETS"},
                        Case{U'V', Tab::Gateways, "GATEWAYS"}, Case{U'B', Tab::Aggregators, "AGGREGATORS"},
                        Case{U'X', Tab::Failures, "FAILURES"}}) {
    // Checking key to tab and tab to key in one pass confirms the two mappings are inverses for
    // every listed tab.
    EXPECT_EQ(tab_for_key(c.key), c.tab);
    EXPECT_EQ(tab_key(c.tab), c.key);
    EXPECT_EQ(tab_title(c.tab), c.title);
  }
  // 'x' is unbound while 'X' opens Failures, so key lookup depends on case.
  EXPECT_EQ(tab_for_key(U'x'), std::nullopt);
  EXPECT_EQ(tab_for_key(U'q'), std::nullopt);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
