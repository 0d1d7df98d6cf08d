// The hint table: hints live 40 whole seconds; a departed peer's hint is taken out.
#include "src/adapter/qel/mesh/upkeep/hint_table.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

TEST(HintTable, AHintLivesFortySeconds) {
  ManualClock clock;
  HintTable t;
  const MonoTime t0 = clock.now();
  t.note(1, 11, t0);                 // 40 s old at the sweep
  t.note(2, 22, t0 + 100ms);         // 39.9 s old
  t.note(3, 33, t0 + 41s);           // stamped after the sweep's reading
  EXPECT_EQ(t.sweep(t0 + 40s), 1u);
  EXPECT_FALSE(t.get(1));
  EXPECT_EQ(t.get(2), (NodeHint{22, t0 + 100ms}));
  EXPECT_TRUE(t.get(3)) << "a stamp in the future stays";
  EXPECT_EQ(t.sweep(t0 + 40s + 100ms), 1u);
  EXPECT_EQ(t.size(), 1u);
}

TEST(HintTable, RemovingANodesHintReturnsIt) {
  ManualClock clock;
  HintTable t;
  t.note(1, 11, clock.now());
  t.note(1, 12, clock.now());  // replaced
  EXPECT_EQ(t.remove_node_hint(1), (NodeHint{12, clock.now()}));
  EXPECT_FALSE(t.remove_node_hint(1));
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace qel::mesh
