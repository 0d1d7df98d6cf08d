// The replication coordinator's announcer on a real node: the causal tag it sets lands in the
// node's base set and its stored announcement, clearing it removes it, and a node that is gone
// refuses.
#include "src/adapter/qel/redex/node_capabilities.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

bool holds(const behavior::TagSet& tags, const std::string& text) {
  for (const behavior::Tag& t : tags) {
    if (t.text() == text) return true;
  }
  return false;
}

TEST(NodeCapabilities, TheCausalTagTravelsThroughTheNodesOwnAnnouncement) {
  test::MeshKit kit(1);
  auto tags = std::make_shared<CausalTagNode>(std::make_shared<NodeCapabilities>(kit.node_ptr(0)));
  const std::string text = causal_tag_text(0xaa, 7);

  ASSERT_TRUE(kit.rt().block_on(tags->set_causal_tag(0xaa, 7)));
  EXPECT_TRUE(holds(kit.node(0).base_capabilities().tags, text));
  auto stored = kit.node(0).tables()->capabilities.local.stored->load();
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(holds(stored->announcement.capabilities.tags, text));
  EXPECT_EQ(stored->announcement.ttl_secs, 300u);

  ASSERT_TRUE(kit.rt().block_on(tags->clear_causal_tag(0xaa)));
  EXPECT_FALSE(holds(kit.node(0).base_capabilities().tags, text));
  EXPECT_FALSE(holds(kit.node(0).tables()->capabilities.local.stored->load()->announcement.capabilities.tags, text));
}

TEST(NodeCapabilities, ANodeThatIsGoneHasNoSetAndRefuses) {
  NodeCapabilities gone{std::weak_ptr<mesh::MeshNode>{}};
  EXPECT_TRUE(gone.current().tags.empty());
  test::MeshKit kit(1);
  auto refused = kit.rt().block_on(gone.announce(behavior::CapabilitySet{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), adapter::AdapterError::shutdown());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
