// The connect scheduler's view of what peers announced, read from the capability index: the NAT
// class of a peer's first "nat:" tag, its announced reflexive address and Noise static key; and a
// node that knows a peer only through a relay dials it directly at the address its announcement
// carries, with the key it carries.
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_hooks.hpp"
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::MeshKit;

// Builds a version-1 entry with a 300-second ttl; the announcement entries in these tests use
// scope 0, the scope that `stored({0, p})` looks up.
behavior::CapabilityEntry entry_of(uint64_t node, uint64_t scope, std::vector<std::string> tags) {
  behavior::CapabilityEntry e;
  e.node_id = node;
  e.scope = scope;
  e.version = 1;
  e.ttl_secs = 300;
  e.tags = std::move(tags);
  return e;
}

// Wraps one connect attempt in an awaitable, so the test can run it to completion with `block_on`
// and then read the stats and the session it left.
asio::awaitable<void> dial_once(ConnectContext ctx, uint64_t peer) { co_await connect_peer_task(std::move(ctx), peer); }

// Runs one scheduler tick on the runtime and returns the peers it began dialling; the tests expect
// an empty vector when nothing is dialled.
asio::awaitable<std::vector<uint64_t>> tick_once(ConnectContext ctx) { co_return connect_tick(ctx); }

TEST(AnnouncementHooks, ReadWhatThePeersEntriesCarry) {
  MeshKit kit(1);
  NodeTables& t = *kit.node(0).tables();
  // The hooks the node installed are of this type, so the second instance built on the same tables
  // reads the same index the scheduler reads.
  ASSERT_NE(std::dynamic_pointer_cast<CapabilityAnnouncementHooks>(t.connect.announcements->get()), nullptr)
      << "the node installs them";
  const CapabilityAnnouncementHooks hooks(t);
  constexpr uint64_t kPeer = 0x77;
  // With nothing indexed for the peer, each query gives its empty answer: Unknown, or no value.
  EXPECT_EQ(hooks.peer_nat_class(kPeer), NatClass::Unknown);
  EXPECT_FALSE(hooks.peer_announced_addr(kPeer));
  EXPECT_FALSE(hooks.peer_noise_key(kPeer));

  behavior::CapabilityIndex& index = *t.capabilities.index;
  ASSERT_TRUE(index.apply(entry_of(kPeer, 5, {"software.os=linux"})));
  // Both tags are nat tags; "nat:cone" comes first, so Cone is the class expected, not the open
  // one.
  behavior::CapabilityEntry announced = entry_of(kPeer, 0, {"nat:cone", "nat:open"});
  announced.reflex_addr = wire::SocketAddr::v4({192, 0, 2, 1}, 9000);
  announced.noise_pubkey = std::array<uint8_t, 32>{1, 2, 3};
  ASSERT_TRUE(index.apply(announced));
  EXPECT_EQ(hooks.peer_nat_class(kPeer), NatClass::Cone) << "the first nat tag";
  EXPECT_EQ(hooks.peer_announced_addr(kPeer), announced.reflex_addr);
  EXPECT_EQ(hooks.peer_noise_key(kPeer), announced.noise_pubkey);
  EXPECT_EQ(hooks.peer_nat_class(kPeer + 1), NatClass::Unknown);

  // The first nat tag names no known class, and Symmetric is expected, so an unknown value is
  // passed over for the next nat tag.
  ASSERT_TRUE(index.apply(entry_of(kPeer + 1, 0, {"nat:bogus", "nat:symmetric"})));
  EXPECT_EQ(hooks.peer_nat_class(kPeer + 1), NatClass::Symmetric);
}

TEST(AnnouncementHooks, ANodeKnownOnlyThroughARelayIsDialledAtItsAnnouncedAddress) {
  MeshKit kit(2, {.configure = [](size_t, MeshNodeConfig& c) { c.handshake_timeout = wire::Duration::from_secs(1); }});
  kit.start_all();
  MeshNode& node = kit.node(0);
  MeshNode& peer = kit.node(1);
  const uint64_t p = peer.node_id();
  // The node's only session with the peer runs through a relay, and it does not know its key.
  wire::SessionKeys keys = test::make_session_pair(0x78).a;
  // With the remote static key cleared and the relayed address erased from the address index, the
  // node has neither a key nor a direct address for the peer, so the tick must dial nothing.
  keys.remote_static = {};
  const wire::PeerAddr relayed = wire::PeerAddr::relay(test::loopback_v4(9), 3);
  MeshKit::install_session(node, p, relayed, keys);
  node.tables()->sessions.address_index->with_write(relayed, [](auto& m, const auto& k) { m.erase(k); });

  ConnectContext ctx = ConnectContext::of(node);
  EXPECT_TRUE(connect_tick(ctx).empty()) << "nothing to dial with yet";

  // The peer's announcement arrives: its address and its Noise key.
  behavior::LocalAnnouncementFields fields;
  fields.version = 1;
  fields.ttl = wire::Duration::from_secs(300);
  fields.reflex_addr = peer.local_addr();
  fields.noise_pubkey = peer.noise_static().public_key;
  const behavior::CapabilityAnnouncement a =
      behavior::build_local_announcement(*peer.identity(), {}, fields, kit.clock().wall());
  const std::string json = a.to_json();
  const std::vector<wire::SharedBytes> events{
      wire::SharedBytes::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()))};
  // Handled off the node's runtime: without a socket in the path nothing is re-flooded.
  handle_capability_announcements(AnnouncementReceiver::of(*node.tables()), AnnouncementSendPath::of(*node.tables(), nullptr),
                                  p, events, kit.clock());
  // The receiver indexed the peer's announcement under scope 0, which is where the hooks find its
  // address and key.
  ASSERT_TRUE(node.tables()->capabilities.index->stored({0, p}));

  // One dial gives one established session whose route is direct, at the reflexive address the
  // announcement carried, not through the relay.
  kit.rt().block_on(dial_once(ctx, p));
  EXPECT_EQ(node.tables()->connect.stats->dials.load(), 1u);
  EXPECT_EQ(node.tables()->connect.stats->established.load(), 1u);
  const auto session = node.tables()->sessions.table->get(p);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->route.addr, wire::PeerAddr::direct(peer.local_addr()));
}

TEST(AnnouncementHooks, ANodeKnownOnlyFromItsAnnouncementIsDialledUnlessItsAddressIsBlocked) {
  MeshKit kit(1);
  NodeTables& t = *kit.node(0).tables();
  test::UdpTestSocket announced_at;  // stands for the announcing node
  ASSERT_TRUE(announced_at.ok());
  const wire::PeerAddr target = wire::PeerAddr::direct(announced_at.addr());
  constexpr uint64_t kPeer = std::numeric_limits<uint64_t>::max();  // above the node's id: the node dials
  // The entry carries both an address and a key, so it is dialable.
  behavior::CapabilityEntry dialable = entry_of(kPeer, 0, {});
  dialable.reflex_addr = announced_at.addr();
  dialable.noise_pubkey = std::array<uint8_t, 32>{9};
  ASSERT_TRUE(t.capabilities.index->apply(dialable));
  // The keyless entry has an address but no Noise key, so `dialable_peers` leaves it out; the list
  // holds only `kPeer`.
  behavior::CapabilityEntry keyless = entry_of(kPeer - 1, 0, {});
  keyless.reflex_addr = announced_at.addr();
  ASSERT_TRUE(t.capabilities.index->apply(keyless));
  EXPECT_EQ(CapabilityAnnouncementHooks(t).dialable_peers(), std::vector<uint64_t>{kPeer}) << "an address and a key";

  const ConnectContext ctx = ConnectContext::of(kit.node(0));
  // While the target is blocked the tick dials nobody. Once it is removed, the same tick dials
  // `kPeer` and the socket receives the opening message.
  t.addresses.blocked->insert(target);
  EXPECT_TRUE(kit.rt().block_on(tick_once(ctx)).empty()) << "never a blocked address";
  t.addresses.blocked->remove(target);
  EXPECT_EQ(kit.rt().block_on(tick_once(ctx)), std::vector<uint64_t>{kPeer});
  const auto hello = announced_at.recv();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->size(), 142u) << "the first handshake message";
  EXPECT_EQ(kit.node(0).tables()->connect.stats->dials.load(), 1u);
  // The first dial's connect task is still waiting on a socket that never answers, so a further
  // tick starts no second one for the same peer.
  EXPECT_TRUE(kit.rt().block_on(tick_once(ctx)).empty()) << "one connect task per peer at a time";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
