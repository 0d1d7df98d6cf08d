// Datagrams from registered relay servers: tunnel frames unwrapped, control messages queued.
#include "src/adapter/qel/mesh/relay_demux.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

struct RelayDemuxTest : ::testing::Test {
  const SocketAddr server = SocketAddr::v4({127, 0, 0, 5}, 7000);
  RelayServerTable table;
  std::optional<runtime::mpsc::Receiver<RelayControlMessage>> control;
  std::optional<runtime::mpsc::Receiver<RelayControlMessage>> secondary;

  void register_server(bool with_secondary, size_t capacity = 4) {
    auto [tx, rx] = runtime::mpsc::channel<RelayControlMessage>(capacity);
    control.emplace(std::move(rx));
    RelayServerEntry entry{std::move(tx)};
    if (with_secondary) {
      auto [stx, srx] = runtime::mpsc::channel<RelayControlMessage>(capacity);
      *entry.secondary = std::move(stx);
      secondary.emplace(std::move(srx));
    }
    table.insert(server, std::move(entry));
  }
  std::optional<Diverted> divert(std::vector<uint8_t> bytes, const PeerAddr& from) {
    return divert_to_inbound_channel(wire::SharedBytes::copy_of(bytes), from, table);
  }
  static std::vector<uint8_t> message(uint8_t type, size_t len) {
    std::vector<uint8_t> m(len, 0);
    m[0] = type;
    return m;
  }
};

// A source that is not a registered server passes through unchanged. A relay-form source is
// returned as it is, even when it names the registered server.
TEST_F(RelayDemuxTest, DatagramsFromOtherSourcesPassUnchanged) {
  register_server(false);
  const auto other = divert({0x10, 0, 0, 0, 1, 9}, v4(6, 7000));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->datagram.size(), 6u);
  EXPECT_EQ(other->source, v4(6, 7000));
  // A relay-form source is never looked up again.
  const auto relayed_src = divert({0x10, 0, 0, 0, 1}, PeerAddr::relay(server, 3));
  ASSERT_TRUE(relayed_src);
  EXPECT_EQ(relayed_src->datagram.size(), 5u);
}

// A tunnel frame is 0x10 followed by a 4-byte big-endian id (0x01020304 here), and the rest of the
// frame is the inner datagram. The source becomes relay(server, id), and an empty inner datagram
// is allowed.
TEST_F(RelayDemuxTest, ATunnelFrameYieldsItsDatagramWithTheRelayFormSource) {
  register_server(false);
  const auto empty = divert({0x10, 0x01, 0x02, 0x03, 0x04}, PeerAddr::direct(server));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->datagram.size(), 0u);
  EXPECT_EQ(empty->source, PeerAddr::relay(server, 0x01020304));

  wire::SharedBytes frame = wire::SharedBytes::copy_of(std::vector<uint8_t>{0x10, 0, 0, 0, 9, 'E', 'N', 1});
  const uint8_t* start = frame.data();
  const auto inner = divert_to_inbound_channel(std::move(frame), PeerAddr::direct(server), table);
  ASSERT_TRUE(inner);
  // The inner datagram is a view 5 bytes into the same buffer, past the type byte and the id.
  EXPECT_EQ(inner->datagram.data(), start + 5) << "unwrapped without copying";
  EXPECT_TRUE(inner->datagram.unique());
  EXPECT_EQ(inner->source, PeerAddr::relay(server, 9));
}

TEST_F(RelayDemuxTest, ControlMessagesOfTheirExactLengthAreQueuedAndEverythingElseConsumed) {
  register_server(true, 16);
  // lengths[type] is the exact length that control type must have; index 0 is unused.
  const size_t lengths[] = {0, 65, 35, 113, 19, 33, 21, 2, 17};
  for (uint8_t type = 1; type <= 8; ++type) {
    auto m = message(type, lengths[type]);
    if (type == 7) m[1] = 4;
    // An exact-length message and one a byte longer are both consumed (nullopt), but only the
    // exact one is queued.
    EXPECT_FALSE(divert(m, PeerAddr::direct(server))) << int(type);
    EXPECT_FALSE(divert(message(type, lengths[type] + 1), PeerAddr::direct(server))) << int(type);
  }
  EXPECT_FALSE(divert({}, PeerAddr::direct(server)));
  EXPECT_FALSE(divert({7, 5}, PeerAddr::direct(server)));  // type 7 with a second byte above 4
  EXPECT_FALSE(divert({7, 0}, PeerAddr::direct(server)));
  EXPECT_FALSE(divert(message(9, 20), PeerAddr::direct(server)));
  EXPECT_FALSE(divert({0x10, 1, 2}, PeerAddr::direct(server)));  // too short for a frame

  std::vector<uint8_t> types;
  while (auto m = control->try_recv()) types.push_back(m->type);
  // Types 1 to 7 go to the control channel, while type 8 goes only to the secondary one.
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  auto s = secondary->try_recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, 8);
  EXPECT_FALSE(secondary->try_recv());
}

TEST_F(RelayDemuxTest, TypeTwoCarriesAnAddressAndAFullChannelLosesTheMessage) {
  register_server(false, 1);
  auto m = message(2, 35);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  std::copy(std::begin(mapped), std::end(mapped), m.begin() + 17);
  m[33] = 0x1F;
  m[34] = 0x90;
  EXPECT_FALSE(divert(m, PeerAddr::direct(server)));
  // The second copy finds the capacity-1 channel full and is dropped, yet it is still consumed.
  EXPECT_FALSE(divert(m, PeerAddr::direct(server)));  // the channel holds one: lost
  EXPECT_FALSE(divert(message(8, 17), PeerAddr::direct(server)));  // no secondary channel: lost
  auto got = control->try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address, SocketAddr::v4({192, 0, 2, 1}, 8080));
  EXPECT_FALSE(control->try_recv());
}

}  // namespace
}  // namespace qel::mesh
