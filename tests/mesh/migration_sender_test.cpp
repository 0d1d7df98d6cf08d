// The migration message sender: the packet it seals, the stream credit it charges and gives back
// when the send fails, and the outlet's detached sends.
#include "src/adapter/qel/mesh/migration_sender.hpp"

#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::open_captured;
using qel::test::UdpTestSocket;

// Binds a loopback transport and builds a session under `keys.a` whose peer address is the
// `UdpTestSocket`, so each test can open what arrives at `peer` with `keys.b`; the destructor
// shuts the runtime down before the members go.
struct MigrationSenderTest : ::testing::Test {
  ~MigrationSenderTest() override { m.rt.shutdown(); }

  // Runs `send_migration_message` to completion on the manual runtime and hands back its result: a
  // byte count on success, an `IoError` otherwise.
  Result<size_t, adapter::IoError> send(std::vector<uint8_t> message, const wire::PeerAddr& to) {
    return m.rt.block_on(send_migration_message(transport, session, to, std::move(message)));
  }
  wire::PeerAddr peer_addr() const { return wire::PeerAddr::direct(peer.addr()); }
  // The session's entry for the migration subprotocol; the tests assert it exists before reading
  // its credit, debt or sequence.
  std::shared_ptr<wire::StreamEntry> stream() { return session->streams().find_stream(kMigrationSubprotocol); }

  qel::test::ManualRuntime m;
  qel::test::SessionPair keys = qel::test::make_session_pair(0x0500'0001, 9);
  UdpTestSocket peer;
  std::shared_ptr<adapter::Transport> transport =
      adapter::Transport::bind(m.rt.io_context(), qel::test::loopback_v4()).value();
  std::shared_ptr<wire::PeerSession> session =
      std::make_shared<wire::PeerSession>(keys.a, peer_addr(), 2, false, 0, m.clock);
};

TEST_F(MigrationSenderTest, AMessageGoesOutAsTheOnlyEventOnStream0x0500ChargedItsLengthPlus88) {
  const std::vector<uint8_t> message(7000, 0x5A);
  ASSERT_TRUE(send(message, peer_addr()));
  const auto entry = stream();
  ASSERT_TRUE(entry);
  // The charge is the message length plus 88: 7000 bytes give 7088, and the later 3-byte message
  // adds 91.
  EXPECT_EQ(entry->credit_window() - entry->credit_available(), 7088u);
  EXPECT_EQ(entry->bytes_sent(), 7088u);
  EXPECT_EQ(entry->credit_debt(), 0u);

  const auto datagram = peer.recv();
  ASSERT_TRUE(datagram);
  const auto opened = open_captured(*datagram, keys.b);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->route.has_value());
  EXPECT_EQ(opened->header.subprotocol, kMigrationSubprotocol);
  EXPECT_EQ(opened->header.stream_id, kMigrationSubprotocol);
  // The first sealed packet on the stream carries sequence 0, and the second one 1.
  EXPECT_EQ(opened->header.sequence, 0u);
  EXPECT_EQ(opened->events, std::vector<std::vector<uint8_t>>{message});

  ASSERT_TRUE(send({6, 1, 2}, peer_addr()));
  const auto second = open_captured(peer.recv().value(), keys.b);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.sequence, 1u);
  EXPECT_EQ(entry->credit_window() - entry->credit_available(), 7088u + 91u);
}

TEST_F(MigrationSenderTest, AFailedSendGivesTheChargeAndTheSequenceBack) {
  struct Case {
    const char* what;
    std::optional<uint32_t> window;  // opened with this window first; default otherwise
  };
  // Each case repeats the same checks; the second opens the stream with a 100-byte window first,
  // so the charges can outrun the credit and the debt must come back as well.
  const Case cases[] = {{"default window", std::nullopt}, {"a 100-byte window: the shortfall is debt", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session per case, so no stream entry or charge carries over from the previous case.
    session = std::make_shared<wire::PeerSession>(keys.a, peer_addr(), 2, false, 0, m.clock);
    if (c.window) session->streams().open_stream_entry(kMigrationSubprotocol, false, 1, *c.window);
    // The earlier send makes the credit, debt and sequence read below nonzero starting points, so
    // a failed send that kept its charge would show.
    ASSERT_TRUE(send({1, 2, 3}, peer_addr()));  // something charged before
    ASSERT_TRUE(peer.recv());
    const auto entry = stream();
    const uint32_t credit = entry->credit_available();
    const uint64_t debt = entry->credit_debt();
    const uint64_t next = entry->next_sequence();

    // UDP refuses port 0.
    const auto failed = send(std::vector<uint8_t>(7000, 1),
                             wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 0)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(entry->credit_available(), credit);
    EXPECT_EQ(entry->credit_debt(), debt);
    EXPECT_EQ(entry->next_sequence(), next);
  }
}

TEST_F(MigrationSenderTest, AMessageTooLargeForAPacketIsRefusedWithNothingCharged) {
  // `kMaxPayloadLen - 4` bytes still fit in one packet; one byte more is refused before any charge
  // or sequence is taken.
  ASSERT_TRUE(send(std::vector<uint8_t>(wire::kMaxPayloadLen - 4, 1), peer_addr())) << "the largest that fits";
  ASSERT_TRUE(peer.recv());
  const auto entry = stream();
  const uint32_t credit = entry->credit_available();
  const auto refused = send(std::vector<uint8_t>(wire::kMaxPayloadLen - 3, 1), peer_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EMSGSIZE);
  EXPECT_EQ(entry->credit_available(), credit);
  // Only the first send used a sequence, so the next one stays 1.
  EXPECT_EQ(entry->next_sequence(), 1u);
}

TEST_F(MigrationSenderTest, TheOutletSendsEachMessageAsATaskOfItsOwn) {
  TransportMigrationOutlet outlet(transport);
  // `send` returns without awaiting the task it starts; `peer.recv` below picks up the datagram
  // that task sends.
  outlet.send(session, peer_addr(), {6, 7, 8});
  const auto datagram = peer.recv();
  ASSERT_TRUE(datagram);
  const auto opened = open_captured(*datagram, keys.b);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->events, (std::vector<std::vector<uint8_t>>{{6, 7, 8}}));
}

}  // namespace
}  // namespace qel::mesh
