/*
 * Tests Transport, a UDP socket bound on a loopback address, and the helpers around it. Direct
 * destinations get plain datagrams. Relay destinations get a frame made of a 5-byte header and the
 * datagram. The frame goes into an in-process tunnel if one is open for the relay, otherwise it
 * goes by UDP to the relay. send_to waits for room, send_now never waits, and
 * send_datagram_with_deadline turns failures and a 5-second timeout into AdapterError. Receiving,
 * and batch sends with or without segmentation, are checked with their counters.
 */
#include "src/adapter/qel/transport.hpp"

#include "src/runtime/runtime.hpp"
#include "tests/qel/loopback.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::bytes_of;
using test::loopback_v4;
using test::Receiver;

// Bytes 0, 1, 2, … wrapping after 255, so every offset of a payload is distinguishable within 256
// bytes.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

std::shared_ptr<Transport> bound_transport(runtime::Runtime& rt) {
  auto t = Transport::bind(rt.io_context(), loopback_v4());
  if (!t) ADD_FAILURE() << t.error().text();
  return *t;
}

// The frame is the byte 0x10, the 32-bit id in big-endian order, then the datagram: 5 + 100 = 105
// bytes, with id 1 giving 00 00 00 01.
TEST(RelayFrame, IsTheTagTheBigEndianIdAndTheDatagram) {
  const auto datagram = counting(100);
  const auto frame = build_relay_frame(1, datagram);
  ASSERT_EQ(frame.size(), 105u);
  const std::vector<uint8_t> head(frame.data(), frame.data() + 5);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), frame.data() + 5));

  const auto other = build_relay_frame(0x01020304, {});
  EXPECT_EQ(std::vector<uint8_t>(other.data(), other.data() + other.size()),
            (std::vector<uint8_t>{0x10, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(wire::PeerAddr::relay(*wire::SocketAddr::parse("192.0.2.1:9000"), 1).text(), "relay:192.0.2.1:9000#1");
}

// The largest unit is chosen that keeps the value at least 1, with one decimal where needed:
// 1500ms is 1.5s and 1500ns is 1.5µs.
TEST(DurationText, WritesTheDeadlineTheWayTheErrorShowsIt) {
  struct Case {
    Nanos d;
    const char* text;
  };
  for (const Case& c : {Case{5s, "5s"}, Case{1500ms, "1.5s"}, Case{250ms, "250ms"}, Case{Nanos(1500), "1.5µs"},
                        Case{Nanos(7), "7ns"}}) {
    EXPECT_EQ(duration_text(c.d), c.text);
  }
}

TEST(RelayTunnelTable, ReopeningReplacesTheTunnelAndRemovingForgetsIt) {
  RelayTunnelTable table;
  const auto relay = loopback_v4(9);
  // Opening a second tunnel for the same relay replaces the first: the table holds one entry, and
  // a frame sent through find() reaches only the second receiver.
  auto first = table.open(relay, 2);
  auto second = table.open(relay, 2);
  EXPECT_EQ(table.size(), 1u);
  auto tx = table.find(relay);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->try_send(bytes_of({1})));
  EXPECT_TRUE(second.try_recv());
  EXPECT_FALSE(first.try_recv());
  // remove reports true only while the entry exists.
  EXPECT_TRUE(table.remove(relay));
  EXPECT_FALSE(table.remove(relay));
  EXPECT_FALSE(table.find(relay));
  EXPECT_FALSE(table.find(loopback_v4(10)));
}

class TransportTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1, nullptr}};
  std::shared_ptr<Transport> transport = bound_transport(rt);
};

TEST_F(TransportTest, SendsADirectDatagramAndReportsItsLength) {
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  const auto payload = counting(300);
  auto r = rt.block_on(transport->send_to(bytes_of(payload), wire::PeerAddr::direct(rx.addr())));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 300u);
  EXPECT_EQ(rx.recv(), payload);
  EXPECT_EQ(transport->local_addr().text().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(TransportTest, ARelayWithATunnelGetsTheFrameThroughTheTunnel) {
  Receiver relay(loopback_v4());
  ASSERT_TRUE(relay.ok());
  // The relay has an open tunnel with room for 4 frames.
  auto tunnel = transport->tunnels().open(relay.addr(), 4);
  const auto payload = counting(100);
  auto r = rt.block_on(transport->send_to(bytes_of(payload), wire::PeerAddr::relay(relay.addr(), 7)));
  ASSERT_TRUE(r) << r.error().text();
  // send_to reports the frame's length (100 + 5), and byte 4 is the id's low byte, 7.
  EXPECT_EQ(*r, 105u);
  auto frame = tunnel.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->span()[4], 7);
  EXPECT_EQ(frame->size(), 105u);
  EXPECT_FALSE(relay.recv(20ms)) << "a tunnelled frame must not also go out by UDP";
}

TEST_F(TransportTest, AClosedTunnelFailsWithRelayTunnelClosed) {
  const auto relay = loopback_v4(9);
  { auto dropped = transport->tunnels().open(relay, 4); }
  const auto to = wire::PeerAddr::relay(relay, 1);
  auto r = rt.block_on(transport->send_to(bytes_of(counting(10)), to));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::BrokenPipe);
  EXPECT_EQ(r.error().text(), "relay tunnel closed");

  auto d = rt.block_on(send_datagram_with_deadline(transport, to, bytes_of(counting(10))));
  ASSERT_FALSE(d);
  // The deadline wrapper turns the I/O error into a connection error with "send failed: " before
  // its text.
  EXPECT_EQ(d.error(), AdapterError::connection("send failed: relay tunnel closed"));
  EXPECT_EQ(d.error().text(), "connection error: send failed: relay tunnel closed");
}

TEST_F(TransportTest, ARelayWithoutATunnelIsReachedByUdp) {
  Receiver relay(loopback_v4());
  ASSERT_TRUE(relay.ok());
  const auto payload = counting(100);
  // With no tunnel open, the relay frame goes by UDP and arrives byte for byte as
  // build_relay_frame makes it.
  auto d = rt.block_on(send_datagram_with_deadline(transport, wire::PeerAddr::relay(relay.addr(), 1), bytes_of(payload)));
  ASSERT_TRUE(d) << d.error().text();
  auto got = relay.recv();
  ASSERT_TRUE(got);
  const auto frame = build_relay_frame(1, payload);
  EXPECT_EQ(*got, std::vector<uint8_t>(frame.data(), frame.data() + frame.size()));
}

TEST_F(TransportTest, SendNowNeverWaitsAndReportsTheDatagramsLength) {
  Receiver peer(loopback_v4()), relay(loopback_v4());
  ASSERT_TRUE(peer.ok() && relay.ok());
  const auto payload = counting(30);
  auto direct = transport->send_now(payload, wire::PeerAddr::direct(peer.addr()));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*direct, 30u);
  EXPECT_EQ(peer.recv(), payload);

  // Without a tunnel: the 5-byte frame by UDP to the relay; the length reported leaves it out.
  auto framed = transport->send_now(payload, wire::PeerAddr::relay(relay.addr(), 0x01020304));
  ASSERT_TRUE(framed);
  // send_now reports the payload's 30 bytes for a relay, where send_to reported the frame's
  // length.
  EXPECT_EQ(*framed, 30u);
  std::vector<uint8_t> expect = {0x10, 1, 2, 3, 4};
  expect.insert(expect.end(), payload.begin(), payload.end());
  EXPECT_EQ(relay.recv(), expect);

  // A tunnel: the frame goes into it; a full tunnel would block; a closed one is "relay tunnel closed".
  auto tunnel = transport->tunnels().open(relay.addr(), 1);
  ASSERT_TRUE(transport->send_now(payload, wire::PeerAddr::relay(relay.addr(), 7)));
  auto full = transport->send_now(payload, wire::PeerAddr::relay(relay.addr(), 7));
  ASSERT_FALSE(full);
  // The one-frame tunnel is full, and instead of waiting send_now fails with EAGAIN.
  EXPECT_EQ(full.error().os_error, EAGAIN);
  auto frame = tunnel.try_recv();
  ASSERT_TRUE(frame);
  // 35 is the 5-byte header plus the 30-byte payload.
  EXPECT_EQ(frame->size(), 35u);
  { auto gone = std::move(tunnel); }
  auto closed = transport->send_now(payload, wire::PeerAddr::relay(relay.addr(), 7));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, IoError::Kind::BrokenPipe);
  EXPECT_EQ(closed.error().text(), "relay tunnel closed");
}

TEST_F(TransportTest, ReceivesWithoutWaitingAndWaitsForReadiness) {
  Receiver peer(loopback_v4());
  std::vector<uint8_t> buf(8192);
  // Nothing has arrived yet, so recv_now fails with EAGAIN rather than waiting.
  auto none = transport->recv_now(buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().os_error, EAGAIN);
  const auto payload = counting(50);
  ASSERT_TRUE(peer.send_to(payload, transport->local_addr()));
  rt.block_on(wait_readable(transport));
  auto got = transport->recv_now(buf);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->len, 50u);
  EXPECT_EQ(got->from, peer.addr());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 50), payload);
  // Two calls, one of which found nothing.
  EXPECT_EQ(transport->receive_counters().calls.load(), 2u);
  EXPECT_EQ(transport->receive_counters().datagrams.load(), 1u);
}

class TransportBatchTest : public ::testing::TestWithParam<test::IpFamily> {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1, nullptr}};
};

TEST_P(TransportBatchTest, ABatchArrivesAsTheSameDatagramsWithOrWithoutSegmentation) {
  auto bound = Transport::bind(rt.io_context(), test::loopback(GetParam()));
  Receiver rx(test::loopback(GetParam()));
  if (GetParam() == test::IpFamily::V6 && !(bound && rx.ok())) GTEST_SKIP() << "::1 is not available here";
  ASSERT_TRUE(bound && rx.ok());
  const std::shared_ptr<Transport> transport = *bound;
  // Runs of equal sizes (segmented where the kernel can), a shorter one closing a run, odd ones.
  const std::vector<size_t> sizes = {8188, 8188, 8188, 8188, 8188, 8188, 8188, 8188, 8188, 8188, 700, 50, 8188, 8188};
  for (const bool segmented : {true, false}) {
    transport->set_segmentation(segmented);
    std::vector<wire::SharedBytes> packets;
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto bytes = counting(sizes[i]);
      // The first byte carries the index, since counting() alone would make equal-sized datagrams
      // identical.
      bytes[0] = static_cast<uint8_t>(i);
      packets.push_back(bytes_of(bytes));
    }
    std::vector<const wire::SharedBytes*> pointers;
    for (const auto& p : packets) pointers.push_back(&p);
    BatchIo io(transport->native_handle(), false);
    const auto calls = transport->send_counters().calls.load();
    const BatchOutcome out = transport->send_batch_now(io, pointers, rx.addr());
    EXPECT_EQ(out.sent, sizes.size());
    EXPECT_EQ(out.last_error, 0);
    // The whole batch goes in one sendmmsg, whichever mode is used.
    EXPECT_EQ(transport->send_counters().calls.load() - calls, 1u) << "one sendmmsg";
    // Loopback accepts segmented messages, so the setting is not turned off on the way.
    EXPECT_EQ(transport->segmentation(), segmented) << "loopback takes segmented messages";
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto got = rx.recv();
      ASSERT_TRUE(got) << "segmented " << segmented << ", datagram " << i;
      ASSERT_EQ(got->size(), sizes[i]) << "segmented " << segmented << ", datagram " << i;
      EXPECT_EQ(*got, std::vector<uint8_t>(packets[i].span().begin(), packets[i].span().end()));
    }
  }
}

TEST_P(TransportBatchTest, ABatchToTheOtherFamilyFailsWithoutTurningSegmentationOff) {
  auto bound = Transport::bind(rt.io_context(), test::loopback(GetParam()));
  if (GetParam() == test::IpFamily::V6 && !bound) GTEST_SKIP() << "::1 is not available here";
  ASSERT_TRUE(bound);
  const std::shared_ptr<Transport> transport = *bound;
  // An IPv4 socket cannot send to an IPv6 address; an IPv6 one reaches IPv4 only as IPv4-mapped.
  const auto to = GetParam() == test::IpFamily::V4 ? test::loopback_v6(9) : loopback_v4(9);
  std::vector<wire::SharedBytes> packets(4, bytes_of(counting(1000)));
  std::vector<const wire::SharedBytes*> pointers;
  for (const auto& p : packets) pointers.push_back(&p);
  BatchIo io(transport->native_handle(), false);
  const BatchOutcome out = transport->send_batch_now(io, pointers, to);
  EXPECT_EQ(out.sent, 0u);
  EXPECT_EQ(out.failed, 4u);
  EXPECT_NE(out.last_error, 0);
  // The family error is counted as 4 failures and is not taken as the kernel refusing
  // segmentation, so segmentation stays on.
  EXPECT_FALSE(out.segmentation_refused);
  EXPECT_TRUE(transport->segmentation());
  EXPECT_EQ(transport->send_counters().datagrams.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TransportBatchTest, ::testing::Values(test::IpFamily::V4, test::IpFamily::V6),
                         test::FamilyName{});

TEST_F(TransportTest, AnOsErrorIsASendFailure) {
  // An IPv4 socket cannot send to an IPv6 address.
  auto d = rt.block_on(send_datagram_with_deadline(transport, wire::PeerAddr::direct(test::loopback_v6(9)),
                                                   bytes_of(counting(4))));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, AdapterError::Kind::Connection);
  // Any OS error from the send becomes a Connection error whose message starts with "send failed:
  // ".
  EXPECT_EQ(d.error().message.rfind("send failed: ", 0), 0u) << d.error().message;
}

TEST(TransportDeadline, ATunnelThatNeverDrainsFailsAfterFiveSecondsOfTheClock) {
  qel::test::ManualRuntime m;
  auto transport = bound_transport(m.rt);
  const auto relay = loopback_v4(9);
  auto tunnel = transport->tunnels().open(relay, 1);
  // The tunnel holds one frame and is never read, so the next send must wait.
  ASSERT_TRUE(m.rt.block_on(transport->send_to(bytes_of({1}), wire::PeerAddr::relay(relay, 1))));  // now full

  auto h = m.rt.spawn(send_datagram_with_deadline(transport, wire::PeerAddr::relay(relay, 1), bytes_of({2})));
  // Waits until the deadline's timer is registered before moving the manual clock.
  ASSERT_TRUE(m.wait_timers(1));
  // 4999ms is one millisecond short of the 5-second deadline, so the send is still waiting; the
  // next 1ms ends it.
  m.clock.advance(4999ms);
  EXPECT_FALSE(h.is_finished());
  m.clock.advance(1ms);
  auto r = m.rt.block_on([](runtime::JoinHandle<Status<AdapterError>> h) -> asio::awaitable<Status<AdapterError>> {
    co_return std::move(*co_await h.join());
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection error: send to relay:127.0.0.1:9#1 exceeded the 5s datagram deadline");
  // The tunnel still holds only the first frame, so the expired send left nothing behind.
  EXPECT_EQ(tunnel.len(), 1u) << "the late frame was withdrawn, not queued";
}

}  // namespace
}  // namespace qel::adapter
