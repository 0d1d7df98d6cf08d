// Fold records between two real nodes on loopback: a record a node publishes on 0x1000 is
// verified and folded by its peer's registered handlers (a capability entry into the peer's
// capability index, a resource claim into its resource table); a record it relays for another
// publisher is refused there.
#include "src/adapter/qel/behavior/fold/capability_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::fold {
inline namespace QEL_TEST_LOCAL {

using qel::test::MeshKit;
using qel::test::wait_until;
using Bytes = std::vector<uint8_t>;

TEST(FoldBetweenNodes, ARecordSentOn0x1000IsFoldedAtThePeer) {
  MeshKit kit{2};
  kit.start_all();
  kit.handshake(0, 1);
  mesh::MeshNode& a = kit.node(0);
  mesh::MeshNode& b = kit.node(1);
  // b knows a's entity (as a proof or an announcement would have bound it).
  b.tables()->identity.bindings->bind_first(a.node_id(), a.entity_id());
  ASSERT_EQ(b.fold_registry()->size(), 3u);

  CapabilityFoldBody body;
  body.subject = 3;
  body.tags = {"model:mistral"};
  const Bytes capability =
      encode_signed_fold_record(FoldRecordHeader{kCapabilityFoldKind, 0, a.node_id(), 1, 0, 90, 0}, body, *a.identity());
  const Bytes claim = encode_signed_fold_record(FoldRecordHeader{kResourceFoldKind, 0, a.node_id(), 1, 0, {}, 0},
                                                ResourceFoldBody{44, ResourceClaim::held(a.node_id(), 7)}, *a.identity());
  // A record of another publisher that a passes on: not a's to publish.
  const auto other = identity::EntityKeypair::from_signing_key(testing::key_of(0x31));
  const Bytes relayed = encode_signed_fold_record(FoldRecordHeader{kResourceFoldKind, 0, other.node_id(), 1, 0, {}, 0},
                                                  ResourceFoldBody{45, ResourceClaim::free()}, other);
  for (const Bytes* record : {&relayed, &capability, &claim}) {
    ASSERT_TRUE(kit.rt().block_on(a.send_subprotocol(b.node_id(), mesh::kSecondPluggableSubprotocol, *record)));
  }

  const auto& index = *b.tables()->capabilities.index;
  ASSERT_TRUE(wait_until([&] { return index.stored({3, a.node_id()}).has_value(); }));
  EXPECT_EQ(index.stored({3, a.node_id()})->entry.tags, body.tags);
  ASSERT_TRUE(wait_until([&] { return b.fold_stores()->resource.get(44).has_value(); }));
  EXPECT_EQ(b.fold_stores()->resource.get(44)->claim, ResourceClaim::held(a.node_id(), 7));
  EXPECT_FALSE(b.fold_stores()->resource.get(45));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::fold
