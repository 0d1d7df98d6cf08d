// An announcement's organisation messages between real nodes: a node of an organisation that offers
// a service to its owner audience announces, and a peer of the same organisation receives the
// sealed message on 0x0C04 behind the bytes 1 and 0 and keeps the announcer's row.
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/mesh/authority_dir.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::LinkDirection;
using qel::test::MeshKit;
using qel::test::wait_until;
using ::qel::testing::key_of;

asio::awaitable<Status<identity::NodeAuthorityError>> install(std::shared_ptr<MeshNode> node,
                                                               std::shared_ptr<const identity::NodeAuthority> a) {
  co_return node->install_authority(std::move(a));
}

// Makes node i a member of organisation 1 (every member shares the owner audience key).
void adopt(MeshKit& kit, size_t i, const qel::test::TempDir& tmp) {
  const uint64_t now = identity::unix_seconds(kit.clock().wall());
  const std::string dir = test::provision_authority_dir(tmp / ("authority" + std::to_string(i)), key_of(1),
                                                        kit.node(i).entity_id(),
                                                        {.not_before = now - 3600, .not_after = now + 3600});
  auto loaded = identity::NodeAuthority::load(dir, kit.node(i).entity_id(), kit.clock());
  ASSERT_TRUE(loaded) << loaded.error().text();
  kit.node(i).tables()->authority.owner_cert_emission->store(1);
  auto installed = kit.rt().block_on(install(kit.node_ptr(i), *loaded));
  ASSERT_TRUE(installed) << installed.error().text();
}

std::shared_ptr<const behavior::LocalAnnouncement> stored(MeshKit& kit, size_t i) {
  return kit.node(i).tables()->capabilities.local.stored->load();
}

size_t rows(MeshKit& kit, size_t i) {
  behavior::OrgCapabilityStore& s = *kit.node(i).tables()->capabilities.org.store;
  std::lock_guard lock(s.mutex());
  return s.size_locked();
}

// The 0x0C04 events that crossed from node 0 to node 1.
std::vector<std::vector<uint8_t>> org_events(MeshKit& kit) {
  std::vector<std::vector<uint8_t>> out;
  const qel::test::KitLink& link = kit.link(0, 1);
  const LinkDirection d = link.a == 0 ? LinkDirection::AtoB : LinkDirection::BtoA;
  for (const qel::test::LinkDatagram& g : link.proxy->captured()) {
    if (g.direction != d) continue;
    auto opened = qel::test::open_captured(g.bytes, link.receiver_keys(d));
    if (!opened || opened->header.subprotocol != kOrgCapabilitySubprotocol) continue;
    for (auto& e : opened->events) out.push_back(std::move(e));
  }
  return out;
}

TEST(AnnouncedOrgMessages, ReachAPeerOfTheSameOrganisationAndLandInItsStore) {
  qel::test::TempDir tmp;
  MeshKit kit(2);
  kit.connect(0, 1);
  kit.start_all();
  // The receiver first: its own re-announce on adoption must not race the announcer's send.
  adopt(kit, 1, tmp);
  ASSERT_TRUE(wait_until([&] { return stored(kit, 1) && stored(kit, 1)->announcement.owner_cert; }));

  kit.node(0).tables()->capabilities.local.services->put("vault", behavior::ServiceVisibility::OwnerAudience);
  adopt(kit, 0, tmp);  // re-announces: the first send goes out at once
  ASSERT_TRUE(wait_until([&] { return stored(kit, 0) && stored(kit, 0)->org_messages.size() == 1; }));
  const std::vector<uint8_t> message = stored(kit, 0)->org_messages[0];

  ASSERT_TRUE(wait_until([&] { return rows(kit, 1) == 1; })) << "the row is in the peer's store";
  const auto events = org_events(kit);
  ASSERT_FALSE(events.empty());
  const std::vector<uint8_t>& sent = events.back();
  ASSERT_EQ(sent.size(), message.size() + 2);
  EXPECT_EQ(sent[0], 1) << "format version";
  EXPECT_EQ(sent[1], 0) << "sent by the announcer itself";
  EXPECT_TRUE(std::equal(message.begin(), message.end(), sent.begin() + 2));
  // The receiver counts the insert once the row is in its store: wait for the count as well.
  const auto inserted = [&] {
    return kit.node(1).tables()->capabilities.org.stats->of(behavior::OrgCapabilityOutcome::Inserted);
  };
  EXPECT_TRUE(wait_until([&] { return inserted() != 0; }));
  EXPECT_EQ(inserted(), 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
