// A mesh forms from one seed: nodes that each dial only the first node learn of one another from
// the announcements the first node passes on, and the connect scheduler opens a session between
// every pair at the addresses those announcements carry.
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::MeshKit;

const wire::Duration kTtl = wire::Duration::from_secs(300);

qel::test::MeshKitOptions dialable_nodes() {
  return {.configure = [](size_t, MeshNodeConfig& c) {
    c.announce_noise_pubkey = true;
    c.handshake_timeout = wire::Duration::from_secs(1);
  }};
}

// What an operator configures as the node's advertised address, here the port it was bound to.
void advertise_bound_addr(MeshNode& node) {
  node.tables()->addresses.advertised_addr->store(std::make_shared<const wire::SocketAddr>(node.local_addr()));
}

bool has_session(MeshKit& kit, size_t at, size_t with) {
  return kit.node(at).tables()->sessions.table->get(kit.id(with)).has_value();
}

bool every_pair_connected(MeshKit& kit) {
  for (size_t a = 0; a < kit.size(); ++a) {
    for (size_t b = 0; b < kit.size(); ++b) {
      if (a != b && !has_session(kit, a, b)) return false;
    }
  }
  return true;
}

TEST(MeshFormation, FiveNodesThatEachDialOnlyTheFirstEndUpWithASessionBetweenEveryPair) {
  MeshKit kit(5, dialable_nodes());
  kit.start_all();
  for (size_t i = 0; i < kit.size(); ++i) {
    advertise_bound_addr(kit.node(i));
    ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));  // stored: no peer yet
  }
  for (size_t i = 1; i < kit.size(); ++i) kit.handshake(i, 0);
  for (size_t i = 1; i < kit.size(); ++i) {
    for (size_t j = 1; j < kit.size(); ++j) {
      if (i == j) continue;
      ASSERT_FALSE(has_session(kit, i, j)) << "only the first node is known at the start";
    }
  }

  // The first node hands each newcomer its own announcement and the ones it holds, and re-floods
  // each newcomer's to the others; the schedulers tick once a second. A dialler counts its session
  // just after installing it.
  const auto established = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < kit.size(); ++i) n += kit.node(i).tables()->connect.stats->established.load();
    return n;
  };
  ASSERT_TRUE(kit.advance_until([&] { return every_pair_connected(kit) && established() >= 6; }, 1s, 60));
  EXPECT_EQ(established(), 6u) << "one dial per pair of newcomers";

  // Each session between two newcomers was dialled by one of them at the other's announced address.
  for (size_t i = 1; i < kit.size(); ++i) {
    for (size_t j = 1; j < kit.size(); ++j) {
      if (i == j || kit.id(i) > kit.id(j)) continue;
      const auto entry = kit.node(i).tables()->sessions.table->get(kit.id(j));
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->route.addr, wire::PeerAddr::direct(kit.node(j).local_addr()));
      EXPECT_FALSE(entry->route.is_relayed());
    }
  }
}

// Both ends hold one session between a and b: the same session id at each end.
bool joined(MeshKit& kit, size_t a, size_t b) {
  const auto ab = kit.node(a).tables()->sessions.table->get(kit.id(b));
  const auto ba = kit.node(b).tables()->sessions.table->get(kit.id(a));
  return ab && ba && ab->session->session_id() == ba->session->session_id();
}

bool every_pair_joined(MeshKit& kit) {
  for (size_t a = 0; a < kit.size(); ++a) {
    for (size_t b = a + 1; b < kit.size(); ++b) {
      if (!joined(kit, a, b)) return false;
    }
  }
  return true;
}

// A four-node mesh formed from node 0 as the seed.
void form_mesh(MeshKit& kit) {
  kit.start_all();
  for (size_t i = 0; i < kit.size(); ++i) {
    advertise_bound_addr(kit.node(i));
    ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));
  }
  for (size_t i = 1; i < kit.size(); ++i) kit.handshake(i, 0);
  ASSERT_TRUE(kit.advance_until([&] { return every_pair_joined(kit); }, 1s, 60));
}

TEST(MeshFormation, ANodeRestartedWithItsIdentityIsTakenBackByEveryPeerWithinAFewHeartbeats) {
  MeshKit kit(4, dialable_nodes());
  form_mesh(kit);
  // The newcomer in the middle by id: the one below it dialled it, it dials the one above.
  std::vector<size_t> newcomers = {1, 2, 3};
  std::sort(newcomers.begin(), newcomers.end(), [&](size_t a, size_t b) { return kit.id(a) < kit.id(b); });
  const size_t r = newcomers[1];
  const uint64_t old_version = kit.node(0).tables()->announcements.latest_signed->get(kit.id(r))->version;

  kit.clock().advance(2s);  // the time a process takes to come back
  kit.restart(r);
  kit.start(r);
  advertise_bound_addr(kit.node(r));
  ASSERT_TRUE(kit.rt().block_on(kit.node(r).announce_capabilities(kTtl)));
  EXPECT_GT(kit.node(r).tables()->capabilities.local.stored->load()->announcement.version, old_version)
      << "the new run announces above every version of the earlier one";
  kit.handshake(r, 0);

  // Heartbeats go every 5 s; the peers take the new run back well within three of them.
  const bool back = kit.advance_until([&] { return every_pair_joined(kit); }, 1s, 15);
  for (size_t a = 0; a < kit.size(); ++a) {
    for (size_t b = a + 1; b < kit.size(); ++b) {
      EXPECT_TRUE(joined(kit, a, b)) << a << "-" << b << " (restarted " << r << ")";
    }
  }
  ASSERT_TRUE(back);
  for (size_t i = 0; i < kit.size(); ++i) {
    if (i == r) continue;
    EXPECT_GT(kit.node(i).tables()->announcements.latest_signed->get(kit.id(r))->version, old_version) << i;
  }
}

TEST(MeshFormation, ADirectHandshakeGivesEachEndTheOthersOwnAnnouncement) {
  MeshKit kit(2);
  kit.start_all();
  for (size_t i = 0; i < kit.size(); ++i) ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));
  kit.handshake(1, 0);  // straight, no relay
  const auto direct_copy_of = [&](size_t at, size_t from) {
    const auto held = kit.node(at).tables()->announcements.latest_signed->get(kit.id(from));
    return held && held->hop_count == 1;  // received with hop count 0, held with 1
  };
  ASSERT_TRUE(kit.advance_until([&] { return direct_copy_of(1, 0) && direct_copy_of(0, 1); }, 50ms));
  EXPECT_EQ(kit.node(1).tables()->announcements.latest_signed->get(kit.id(0))->version,
            kit.node(0).tables()->capabilities.local.stored->load()->announcement.version)
      << "the stored announcement, not a new one";
}

TEST(MeshFormation, NodesThatAnnounceNoKeyAreNotDialled) {
  MeshKit kit(3);  // default options: announcements carry no Noise key
  kit.start_all();
  for (size_t i = 0; i < kit.size(); ++i) {
    advertise_bound_addr(kit.node(i));
    ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));
  }
  kit.handshake(1, 0);
  kit.handshake(2, 0);
  // Both newcomers come to hold each other's announcement, yet neither can dial the other.
  ASSERT_TRUE(kit.advance_until(
      [&] {
        return kit.node(1).tables()->capabilities.index->stored({0, kit.id(2)}) &&
               kit.node(2).tables()->capabilities.index->stored({0, kit.id(1)});
      },
      1s, 30));
  for (int i = 0; i < 5; ++i) kit.advance_until([] { return false; }, 1s, 1);
  EXPECT_FALSE(has_session(kit, 1, 2));
  EXPECT_FALSE(has_session(kit, 2, 1));
  EXPECT_EQ(kit.node(1).tables()->connect.stats->dials.load() + kit.node(2).tables()->connect.stats->dials.load(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
