// Every new session carries both ends' announcements, whoever dialled it: a node restarted under
// its identity that its peers dial (rather than it dialling them) holds their entries, and they
// its new run's, a moment after the sessions are installed; the dialling side also replays the
// announcements it holds, as a responder does. Nodes here dial only when told (no connect
// scheduler, no NAT probe loop), so nothing else announces meanwhile.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::MeshKit;

const wire::Duration kTtl = wire::Duration::from_secs(300);

qel::test::MeshKitOptions told_dials_only() {
  return {.configure = [](size_t, MeshNodeConfig& c) { c.connect_scheduler_enabled = 0; }};
}

// The version of `of`'s entry that node `at` indexes; 0 for none.
uint64_t indexed_version(MeshKit& kit, size_t at, size_t of) {
  const auto version = kit.node(at).tables()->capabilities.index->first_of_node(
      kit.id(of), [](const behavior::CapabilityEntry& e) -> std::optional<uint64_t> { return e.version; });
  return version.value_or(0);
}

uint64_t own_version(MeshKit& kit, size_t i) {
  return kit.node(i).tables()->capabilities.local.stored->load()->announcement.version;
}

// Node `at` indexes the announcement `of` stores now.
bool holds_current(MeshKit& kit, size_t at, size_t of) { return indexed_version(kit, at, of) == own_version(kit, of); }

// Three started nodes that announced and hold a session and each other's entries, every pair.
void form_triangle(MeshKit& kit) {
  kit.start_all();
  for (size_t i = 0; i < kit.size(); ++i) ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));
  kit.handshake(1, 0);
  kit.handshake(2, 0);
  kit.handshake(2, 1);
  ASSERT_TRUE(kit.advance_until(
      [&] {
        for (size_t a = 0; a < kit.size(); ++a) {
          for (size_t b = 0; b < kit.size(); ++b) {
            if (a != b && !holds_current(kit, a, b)) return false;
          }
        }
        return true;
      },
      50ms, 100));
}

// Node `r` killed and back under its identity (a new port and Noise key), announced as its start
// does, holding nothing of its peers.
void restart(MeshKit& kit, size_t r) {
  kit.restart(r);
  kit.start(r);
  ASSERT_TRUE(kit.rt().block_on(kit.node(r).announce_capabilities(kTtl)));
  for (size_t i = 0; i < kit.size(); ++i) {
    if (i != r) {
      ASSERT_EQ(indexed_version(kit, r, i), 0u);
    }
  }
}

TEST(NewSessionAnnouncements, ARestartedNodeThatItsPeersDialHoldsTheirEntriesAndTheyItsNewRunsAtOnce) {
  MeshKit kit(3, told_dials_only());
  form_triangle(kit);
  const uint64_t old_version = own_version(kit, 0);
  restart(kit, 0);
  ASSERT_GT(own_version(kit, 0), old_version);

  // Each peer replaces the session of the run that is gone with one it dials itself.
  kit.handshake(1, 0);
  kit.handshake(2, 0);
  const auto both_ways = [&] {
    for (size_t p : {size_t{1}, size_t{2}}) {
      if (!holds_current(kit, 0, p) || !holds_current(kit, p, 0)) return false;
    }
    return true;
  };
  // The announcements go 250 ms after the installs, on either side.
  EXPECT_TRUE(kit.advance_until(both_ways, 50ms, 6))
      << "restarted holds " << indexed_version(kit, 0, 1) << ", " << indexed_version(kit, 0, 2) << "; peers hold "
      << indexed_version(kit, 1, 0) << ", " << indexed_version(kit, 2, 0) << " of " << own_version(kit, 0);
}

TEST(NewSessionAnnouncements, TheDiallingSideAlsoReplaysTheAnnouncementsItHoldsOfOtherNodes) {
  MeshKit kit(3, told_dials_only());
  form_triangle(kit);
  restart(kit, 0);

  kit.handshake(1, 0);  // node 2 does not dial: its entry reaches the restarted node through node 1
  EXPECT_TRUE(kit.advance_until([&] { return holds_current(kit, 0, 1) && holds_current(kit, 0, 2); }, 50ms, 6))
      << "holds " << indexed_version(kit, 0, 1) << " of node 1, " << indexed_version(kit, 0, 2) << " of node 2";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
