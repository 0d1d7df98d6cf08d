// A built node's audience state carries the release hooks of the node's own sensing side: a holder
// that lets go of its audience registrations releases its members through them (removed at once,
// counted), a scope that names no registered member changes nothing, and once the node has shut
// down the hooks serve nothing.
#include "src/adapter/qel/mesh/delivery/audience_registration.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using sensing::PendingRemoval;
using sensing::RegistrationKey;

constexpr uint64_t kServing = 0x4242;  // the serving node the registration addresses

struct AudienceRelease : ::testing::Test {
  AudienceRelease() {
    kit.start_all();
    ctx = sensing_context(tables(), kit.node(0).identity(), kit.node(0).transport());
  }
  NodeTables& tables() { return *kit.node(0).tables(); }
  sensing::RegistrationTable& registrations() { return *tables().sensing.registrations; }

  // A holder's set with one registration whose interests are the given removals' scopes.
  std::unique_ptr<AudienceRegistrationSet> holder(const std::vector<PendingRemoval>& removals) {
    const sensing::SensingTables& s = tables().sensing;
    std::vector<sensing::AudienceInterest> interests;
    for (const PendingRemoval& r : removals) {
      sensing::AudienceKey key{.form = 1, .scope = r.member};
      interests.push_back({.key = key, .scope = {sensing::removal_scope(r)}, .token = r.member});
    }
    auto set = std::make_unique<AudienceRegistrationSet>();
    EXPECT_TRUE(set->insert(AudienceRegistrationSet::Key{1},
                            std::make_shared<const AudienceRegistrationHandle>(
                                AudienceRegistrationParts{s.org_audiences, s.audience_registrations,
                                                          s.audience_release_counters},
                                std::move(interests))));
    return set;
  }
  uint64_t outcome(size_t i) { return tables().sensing.audience_release_counters->by_outcome[i].load(); }
  uint64_t served_none() { return tables().sensing.audience_release_counters->refresh_none.load(); }

  test::MeshKit kit{1, {.configure = [](size_t, MeshNodeConfig& c) { c.sensing_enabled = true; }}};
  SensingContext ctx;
  const RegistrationKey key = RegistrationKey::at_node(kServing, sensing::Key32{0x77}, sensing::Key32{2});
  const std::shared_ptr<const sensing::SensingInterest> interest = std::make_shared<const sensing::SensingInterest>(
      sensing::SensingInterest{.name = "temp", .target = sensing::SensingTarget::for_node(kServing)});
};

TEST_F(AudienceRelease, ADroppedHolderReleasesItsMembersThroughTheNodesHooks) {
  const uint64_t g = add_audience_member(ctx, key, interest, 1, wire::Duration::from_secs(1), false);
  (void)add_audience_member(ctx, key, interest, 2, wire::Duration::from_secs(1), false);

  // Member 1 is released; member 3 was never registered, so its scope is served by nobody.
  holder({PendingRemoval{key, 1, g, 0}, PendingRemoval{key, 3, g, 0}}).reset();
  EXPECT_FALSE(registrations().has_member(key, 1));
  EXPECT_TRUE(registrations().has_member(key, 2));
  EXPECT_EQ(outcome(0), 1u) << "removed at once";
  EXPECT_EQ(served_none(), 1u);
  EXPECT_EQ(tables().sensing.org_audiences->stats.member_removals_applied.load(), 1u);

  // The last member goes, and with it the registration.
  holder({PendingRemoval{key, 2, g, 0}}).reset();
  EXPECT_FALSE(registrations().lookup(key));
  EXPECT_EQ(outcome(0), 2u);
}

TEST_F(AudienceRelease, AfterShutdownTheHooksServeNothing) {
  const uint64_t g = add_audience_member(ctx, key, interest, 1, wire::Duration::from_secs(1), false);
  kit.node(0).shutdown();
  holder({PendingRemoval{key, 1, g, 0}}).reset();
  EXPECT_EQ(served_none(), 1u);
  EXPECT_EQ(outcome(0) + outcome(1) + outcome(2), 0u);
  EXPECT_TRUE(registrations().has_member(key, 1)) << "nothing released after the node went";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
