// Mesh nodes in processes of their own (tests/mesh/mesh_processes.hpp): a mesh forms from one seed,
// and every node comes to hold a session, a capability entry and a key binding of every other.
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

TEST(MeshProcesses, ThreeNodesThatDialOnlyTheFirstHoldEveryOtherWhole) {
  std::vector<std::unique_ptr<MeshProcess>> nodes;
  std::vector<MeshProcess*> all;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    nodes.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = seed}));
    ASSERT_TRUE(nodes.back()->start());
    all.push_back(nodes.back().get());
  }
  EXPECT_NE(nodes[0]->id, nodes[1]->id);
  for (size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(nodes[i]->dial(*nodes[0]));
  EXPECT_TRUE(eventually([&] { return broken_pairs(all).empty(); }, 15s));

  // A restart keeps the identity and the port.
  const uint64_t id = nodes[2]->id;
  const std::string addr = nodes[2]->addr;
  ASSERT_TRUE(nodes[2]->restart());
  EXPECT_EQ(nodes[2]->id, id);
  EXPECT_EQ(nodes[2]->addr, addr);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
