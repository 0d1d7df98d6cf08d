// Streams, sending side, on two kit nodes that are not started (nothing answers, so no grant ever
// comes back): opening, packing events into packets, the flags each packet carries, credit, the
// retry back-off of `send_on_stream`, the send budget of a stalled stream, and the errors of a
// handle whose session or stream went away.
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "tests/support/alloc_counter.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::MeshKit;
using Kind = StreamSendError::Kind;
using SendStatus = Status<StreamSendError>;

// Event bodies with the spans a send takes; the bodies stay put while the spans are used.
struct Events {
  explicit Events(std::vector<size_t> sizes) {
    uint8_t fill = 1;
    for (size_t n : sizes) bodies.emplace_back(n, fill++);
    for (const auto& b : bodies) spans.emplace_back(b);
  }
  wire::EventList list() const { return spans; }
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<std::span<const uint8_t>> spans;
};

// Node 0 with a session to node 1: over a link proxy that captures what crosses it, or (for
// tests that let the runtime settle, which the proxy's tasks never do) at an address nobody reads,
// with packets taken from the router's queues.
class StreamSendBase : public ::testing::Test {
 protected:
  explicit StreamSendBase(bool linked) {
    if (linked) {
      kit.connect(0, 1);
    } else {
      const auto keys = qel::test::make_session_pair(0x5E55, 3);
      MeshKit::install_session(kit.node(0), kit.id(1), wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9)),
                               keys.a);
    }
  }

  StreamHandle open(uint64_t stream_id, StreamConfig config) {
    auto h = kit.node(0).open_stream(kit.id(1), stream_id, config);
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return *h;
  }
  SendStatus send_once(const StreamHandle& h, const Events& ev) {
    return kit.rt().block_on(stream_send_once(kit.node(0).stream_context(), h, ev.list()));
  }
  // The stream packets node 0 sent to node 1, opened with node 1's keys.
  std::vector<qel::test::OpenedPacket> sent_packets() {
    std::vector<qel::test::OpenedPacket> out;
    const auto& link = kit.link(0, 1);
    EXPECT_TRUE(qel::test::wait_until([&] { return link.proxy->captured_count() >= expected_; }, 5s));
    for (const auto& d : link.proxy->captured()) {
      if (d.direction != LinkDirection::AtoB) continue;
      auto o = qel::test::open_captured(d.bytes, link.receiver_keys(d.direction));
      EXPECT_TRUE(o);
      if (o) out.push_back(std::move(*o));
    }
    return out;
  }
  void expect_sent(size_t n) { expected_ = n; }
  std::shared_ptr<wire::StreamEntry> stream(uint64_t id) {
    return kit.node(0).tables()->sessions.table->get(kit.id(1))->session->streams().find_stream(id);
  }

  // Runs `send_on_stream` as a task and steps the manual clock by `step` (letting the runtime
  // settle after each) until it ends; the result and how much clock time it took.
  std::pair<SendStatus, Nanos> timed_send(const StreamHandle& h, const Events& ev, uint64_t retries, Nanos step,
                                          int max_steps) {
    const MonoTime start = kit.clock().now();
    auto task = kit.rt().spawn(send_on_stream(kit.node(0).stream_context(), h, ev.list(), retries));
    for (int i = 0; i < max_steps && !task.is_finished(); ++i) {
      EXPECT_TRUE(qel::test::settle(kit.rt()));
      if (task.is_finished()) break;
      kit.clock().advance(step);
    }
    EXPECT_TRUE(qel::test::settle(kit.rt()));
    auto joined = kit.rt().block_on(qel::test::join_of(task));
    EXPECT_TRUE(joined);
    return {std::move(joined).value(), kit.clock().now() - start};
  }

  // Small router queues: one is made per stream opened, and a test opens 4,097.
  MeshKit kit{2, qel::test::MeshKitOptions{.configure = [](size_t, MeshNodeConfig& c) { c.router_queue_capacity = 16; }}};
  size_t expected_ = 0;
};

class StreamSendTest : public StreamSendBase {
 protected:
  StreamSendTest() : StreamSendBase(true) {}
};
class StreamRetryTest : public StreamSendBase {
 protected:
  StreamRetryTest() : StreamSendBase(false) {}
  size_t queued() { return static_cast<size_t>(kit.node(0).router()->queues().pending()); }
};

constexpr StreamConfig kReliable{.window = 256'000, .weight = 1, .reliable = 1};
constexpr StreamConfig kUnreliable{.window = 256'000, .weight = 1};

TEST_F(StreamSendTest, PacketsHoldAsManyEventsAs8108BytesAllow) {
  EXPECT_EQ(count_stream_packets({}), 0u);
  EXPECT_EQ(count_stream_packets(Events({8104}).list()), 1u);
  EXPECT_EQ(count_stream_packets(Events({4000, 4000, 4000}).list()), 2u);
  EXPECT_EQ(count_stream_packets(Events({0, 0, 0}).list()), 1u);
  EXPECT_EQ(count_stream_packets(Events({8104, 1, 8103}).list()), 3u);
  EXPECT_EQ(count_stream_packets(Events({8100, 0}).list()), 1u);

  const StreamHandle h = open(4, kReliable);
  ASSERT_TRUE(send_once(h, Events({4000, 4000, 4000})));
  ASSERT_TRUE(send_once(h, Events({8104})));
  expect_sent(3);
  const auto sent = sent_packets();
  ASSERT_EQ(sent.size(), 3u);
  struct Want {
    uint64_t sequence;
    uint8_t flags;
    std::vector<size_t> events;
  };
  const std::vector<Want> want = {{0, 0x41, {4000, 4000}}, {1, 0x01, {4000}}, {2, 0x01, {8104}}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].header.stream_id, 4u);
    EXPECT_EQ(sent[i].header.sequence, want[i].sequence) << i;
    EXPECT_EQ(sent[i].header.flags, want[i].flags) << i;
    ASSERT_EQ(sent[i].events.size(), want[i].events.size()) << i;
    for (size_t k = 0; k < want[i].events.size(); ++k) EXPECT_EQ(sent[i].events[k].size(), want[i].events[k]);
  }
  EXPECT_EQ(sent[0].events[1], std::vector<uint8_t>(4000, 2)) << "events in list order";
  // Each packet is charged its datagram size; reliable packets wait for their acknowledgement.
  const auto e = stream(4);
  EXPECT_EQ(e->bytes_sent(), (8008u + 84) + (4004 + 84) + (8108 + 84));
  EXPECT_EQ(e->credit_available(), 256'000u - e->bytes_sent());
  EXPECT_EQ(e->with_mode([](wire::ReliabilityMode& m) { return dynamic_cast<wire::ReliableMode&>(m).in_flight_count(); }),
            3u);
}

TEST_F(StreamRetryTest, AnOversizedEventFailsTheWholeCallBeforeAnythingIsSent) {
  StreamConfig routed = kReliable;
  routed.use_router = 1;
  const StreamHandle h = open(4, routed);
  const auto failed = send_once(h, Events({10, 8105, 9000}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StreamSendError::event_too_large(8105));
  EXPECT_EQ(failed.error().text(), "stream event of 8105 bytes exceeds the 8104-byte per-event limit");
  EXPECT_EQ(stream(4)->bytes_sent(), 0u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(StreamSendTest, UnreliablePacketsCarryTheHighFlagOnlyWhenAsked) {
  StreamConfig high = kUnreliable;
  high.high_flag = 1;
  const StreamHandle plain = open(6, kUnreliable);
  const StreamHandle flagged = open(7, high);
  ASSERT_TRUE(send_once(plain, Events({100})));
  ASSERT_TRUE(send_once(flagged, Events({100})));
  expect_sent(2);
  const auto sent = sent_packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.flags, 0);
  EXPECT_EQ(sent[1].header.flags, wire::FLAG_STREAM_OPTION);
  EXPECT_EQ(sent[1].header.flags, 0x80);
}

TEST_F(StreamSendTest, WindowZeroIsNeverLimitedByCredit) {
  StreamConfig unlimited = kUnreliable;
  unlimited.window = 0;
  const StreamHandle h = open(9, unlimited);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(send_once(h, Events({8104})));  // 320 KiB, past any window
  expect_sent(40);
  EXPECT_EQ(sent_packets().size(), 40u);
  EXPECT_EQ(stream(9)->credit_window(), 0u);
}

TEST_F(StreamSendTest, TheRouterPathQueuesForTheRouterAndAFullQueueIsBackpressure) {
  StreamConfig routed = kUnreliable;
  routed.use_router = 1;
  const StreamHandle h = open(12, routed);
  ASSERT_TRUE(send_once(h, Events({100, 100})));
  auto& queues = kit.node(0).router()->queues();
  auto item = queues.dequeue();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->to, kit.addr_of(1, 0));
  const auto opened = qel::test::open_captured(item->packet.span(), kit.link(0, 1).keys.b);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.stream_id, 12u);
  EXPECT_EQ(opened->events.size(), 2u);

  // Filled up: the first packet of a call that finds the queue full fails the call.
  for (size_t i = 0; i < queues.capacity(); ++i) ASSERT_TRUE(send_once(h, Events({10})));
  const auto full = send_once(h, Events({10}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::Backpressure);
  EXPECT_EQ(full.error().text(), "stream backpressure: queue full");
}

constexpr StreamConfig kRoutedUnreliable{.window = 256'000, .weight = 1, .use_router = 1};

TEST_F(StreamRetryTest, RetriesSleepFiveMillisecondsDoublingUpTo200) {
  // 100 bytes of credit never cover a packet (184 bytes), and nobody grants more.
  StreamConfig starved = kRoutedUnreliable;
  starved.window = 100;
  const StreamHandle h = open(3, starved);
  const Events ev({100});
  struct Case {
    uint64_t retries;
    Nanos total;  // the sleeps, the last one included
  };
  const std::vector<Case> cases = {{0, 5ms}, {3, 5ms + 10ms + 20ms + 40ms}, {7, 315ms + 200ms + 200ms}};
  for (const Case& c : cases) {
    const auto [result, took] = timed_send(h, ev, c.retries, 1ms, 1000);
    ASSERT_FALSE(result) << c.retries;
    EXPECT_EQ(result.error().kind, Kind::Backpressure) << c.retries;
    EXPECT_EQ(took, c.total) << c.retries;
  }
  EXPECT_EQ(stream(3)->credit_available(), 100u) << "refused reservations leave the credit whole";
  EXPECT_EQ(queued(), 0u);
}

TEST_F(StreamRetryTest, AStallAfterTheFirstPacketFailsAfterThirtySecondsWithoutSendingTwice) {
  StreamConfig tight = kRoutedUnreliable;
  tight.window = 10'000;  // one packet of 8,088 bytes fits, the second does not
  const StreamHandle h = open(3, tight);
  const Events ev({8000, 8000});
  const auto [result, took] = timed_send(h, ev, 5, 100ms, 400);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Failed);
  EXPECT_EQ(result.error().text(), "stream credit stalled: receiver granted no credit within the send budget");
  EXPECT_GE(took, 30s);
  EXPECT_LE(took, 30s + 300ms);
  EXPECT_EQ(queued(), 1u) << "the retry count does not resend the first packet";
  EXPECT_EQ(stream(3)->credit_available(), 10'000u - 8088u) << "the stalled packet's reservation is not kept";
}

TEST_F(StreamRetryTest, AGrantDuringTheStallLetsTheCallGoOn) {
  StreamConfig tight = kRoutedUnreliable;
  tight.window = 10'000;
  const StreamHandle h = open(3, tight);
  const Events ev({8000, 8000});
  auto task = kit.rt().spawn(send_on_stream(kit.node(0).stream_context(), h, ev.list(), 0));
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  ASSERT_FALSE(task.is_finished());
  kit.clock().advance(5ms);
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  ASSERT_FALSE(task.is_finished());
  // The receiver took the first packet: 8,088 bytes consumed, window refilled.
  stream(3)->apply_credit_grant(8088);
  kit.node(0).tables()->streams.credit->notify_waiters();
  auto joined = kit.rt().block_on(qel::test::join_of(task));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->ok());
  EXPECT_EQ(queued(), 2u);
}

TEST_F(StreamSendTest, HandlesOfAReplacedSessionOrAGoneStreamFail) {
  const StreamHandle h = open(5, kReliable);
  // A stream entry closed and opened again is another generation.
  auto& table = kit.node(0).tables()->sessions.table->get(kit.id(1))->session->streams();
  table.close_stream(5, h.session_id, h.generation);
  const StreamHandle reopened = open(5, kReliable);
  EXPECT_NE(reopened.generation, h.generation);
  auto gone = send_once(h, Events({10}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::NotConnected);
  EXPECT_EQ(gone.error().text(), "stream not connected");
  EXPECT_TRUE(send_once(reopened, Events({10})));

  // The peer reconnects: a new session under the same peer.
  const auto fresh = qel::test::make_session_pair(0x77, 9);
  MeshKit::install_session(kit.node(0), kit.id(1), kit.addr_of(1, 0), fresh.a);
  auto replaced = send_once(reopened, Events({10}));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, Kind::SessionReplaced);
  EXPECT_EQ(replaced.error().text(), "stream's session has been replaced by a successor");

  // The session evicted.
  kit.node(0).tables()->sessions.table->with_write(kit.id(1), [](auto& map, const auto& key) { map.erase(key); });
  auto evicted = send_once(reopened, Events({10}));
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().kind, Kind::NotConnected);
}

TEST_F(StreamRetryTest, ATransportErrorFailsTheCallAndGivesTheReservationBack) {
  // Node 0's socket is IPv4: a session at an IPv6 address cannot be sent to directly.
  const auto keys = qel::test::make_session_pair(0x5E56, 4);
  MeshKit::install_session(kit.node(0), kit.id(1), wire::PeerAddr::direct(qel::test::loopback_v6(9)), keys.a);
  const StreamHandle h = open(6, kReliable);
  const auto failed = send_once(h, Events({100}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Failed);
  EXPECT_TRUE(failed.error().text().starts_with("send failed: ")) << failed.error().text();
  const auto e = stream(6);
  EXPECT_EQ(e->credit_available(), 256'000u);
  EXPECT_EQ(e->bytes_sent(), 0u);
  EXPECT_EQ(e->next_sequence(), 0u) << "the sequence number is given back too";
  EXPECT_FALSE(e->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }));
}

TEST_F(StreamRetryTest, AFailedBatchGivesBackEveryReservationLastFirst) {
  // IPv6 cannot be sent to from node 0's IPv4 socket; the broadcast address refuses a socket
  // without broadcast rights (EACCES) in the batched call itself.
  const auto keys = qel::test::make_session_pair(0x5E57, 4);
  const std::vector<wire::SocketAddr> refusing = {qel::test::loopback_v6(9), wire::SocketAddr::v4({255, 255, 255, 255}, 9)};
  uint64_t id = 30;
  // 5 packets leave as one batch; 70 are more than a batch holds, and the call ends with the first.
  for (const size_t packets : {size_t{5}, size_t{70}}) {
    for (const auto& to : refusing) {
      MeshKit::install_session(kit.node(0), kit.id(1), wire::PeerAddr::direct(to), keys.a);
      const StreamHandle h = open(++id, StreamConfig{.window = 1'000'000, .weight = 1, .reliable = 1});
      const auto failed = send_once(h, Events(std::vector<size_t>(packets, 8104)));
      ASSERT_FALSE(failed) << to.text();
      EXPECT_EQ(failed.error().kind, Kind::Failed);
      EXPECT_TRUE(failed.error().text().starts_with("send failed: ")) << failed.error().text();
      const auto e = stream(id);
      EXPECT_EQ(e->credit_available(), 1'000'000u) << to.text() << ", " << packets << " packets";
      EXPECT_EQ(e->bytes_sent(), 0u);
      EXPECT_EQ(e->next_sequence(), 0u) << "every sequence number is given back";
      EXPECT_FALSE(e->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }));
    }
  }
}

TEST_F(StreamSendTest, ADirectCallsPacketsLeaveTogetherInOrder) {
  const StreamHandle h = open(8, kReliable);
  const auto& counters = kit.node(0).transport()->send_counters();
  const uint64_t calls = counters.calls.load(), datagrams = counters.datagrams.load();
  ASSERT_TRUE(send_once(h, Events(std::vector<size_t>(20, 8104))));
  EXPECT_EQ(counters.datagrams.load() - datagrams, 20u);
  EXPECT_EQ(counters.calls.load() - calls, 1u) << "one sendmmsg for the batch";
  expect_sent(20);
  const auto got = sent_packets();
  ASSERT_EQ(got.size(), 20u);
  for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(got[i].header.sequence, i);
  EXPECT_TRUE(stream(8)->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); })) << "kept for resends";
}

TEST_F(StreamSendTest, ACallOfManyBatchesSendsThemInOrder) {
  // 100 full packets, more than three batches.
  const StreamHandle h = open(10, StreamConfig{.window = 1'000'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(send_once(h, Events(std::vector<size_t>(100, 8104))));
  expect_sent(100);
  const auto got = sent_packets();  // each opened with the receiver's keys
  ASSERT_EQ(got.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].header.sequence, i);
    ASSERT_EQ(got[i].events.size(), 1u);
    EXPECT_EQ(got[i].events[0], std::vector<uint8_t>(8104, static_cast<uint8_t>(i + 1)));
  }
  EXPECT_EQ(stream(10)->next_sequence(), 100u);
}

TEST_F(StreamRetryTest, ASteadyDirectStreamAllocatesNothingPerPacket) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  const StreamHandle h = open(9, StreamConfig{.window = 0, .weight = 1, .reliable = 1});
  const auto e = stream(9);
  const StreamSendContext ctx = kit.node(0).stream_context();
  // `calls` sends of `events` on the worker, each acknowledged whole afterwards as the peer would:
  // the allocations the worker made meanwhile.
  auto allocations = [&](const Events& events, int calls) {
    auto body = [&]() -> asio::awaitable<size_t> {
      qel::testing::AllocationCounter allocs;
      for (int i = 0; i < calls; ++i) {
        const auto sent = co_await stream_send_once(ctx, h, events.list());
        EXPECT_TRUE(sent);
        e->with_mode([&](wire::ReliabilityMode& m) { m.on_cumulative_ack(e->next_sequence()); });
      }
      co_return allocs.count();
    };
    return kit.rt().block_on(body());
  };
  // Tasks that share the worker (timers, the flush and grant passes) may run while a send waits
  // and count their allocations too, more often on a loaded machine: each figure is the fewest of
  // three tries, since such noise only ever adds.
  auto fewest = [&](const Events& events, int calls) {
    size_t least = allocations(events, calls);
    for (int i = 0; i < 2; ++i) least = std::min(least, allocations(events, calls));
    return least;
  };
  const Events one({8104});
  const Events sixteen(std::vector<size_t>(16, 8104));
  (void)allocations(sixteen, 8);  // fills the caches
  const size_t per_single = fewest(one, 32);
  const size_t per_sixteen = fewest(sixteen, 32);
  // 512 packets cost what 32 calls of one packet cost: the calls allocate, the packets do not.
  EXPECT_LE(per_sixteen, per_single) << per_sixteen << " allocations for 512 packets";
  EXPECT_LT(per_sixteen, 32u * 8u);
}

TEST_F(StreamSendTest, OpeningNeedsASession) {
  auto h = kit.node(0).open_stream(0x1234abcd, 1, kReliable);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "connection error: open_stream: no session for peer 0x1234abcd");
}

TEST_F(StreamSendTest, ASendToABlockedPeerFailsWithoutSending) {
  const StreamHandle h = open(2, kReliable);
  kit.node(0).tables()->addresses.blocked->insert(kit.addr_of(1, 0));
  auto blocked = send_once(h, Events({10}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::PeerBlocked);
  EXPECT_TRUE(is_peer_blocked_error(blocked.error().adapter_error())) << "the send paths' one blocked-address error";
  EXPECT_EQ(blocked.error().text(), peer_blocked_error().message);
  EXPECT_EQ(stream(2)->bytes_sent(), 0u);
}

TEST_F(StreamSendTest, OpeningPastTheCapClosesTheLeastRecentlyActiveStream) {
  open(1, kUnreliable);
  kit.clock().advance(1ms);
  for (uint64_t id = 2; id <= 4096; ++id) open(id, kUnreliable);
  const auto& table = kit.node(0).tables()->sessions.table->get(kit.id(1))->session->streams();
  EXPECT_EQ(table.stream_count(), 4096u);
  EXPECT_TRUE(stream(1));
  open(4097, kUnreliable);
  EXPECT_EQ(table.stream_count(), 4096u);
  EXPECT_FALSE(stream(1));
  EXPECT_TRUE(stream(2));
  EXPECT_TRUE(stream(4097));
}

}  // namespace
}  // namespace qel::mesh
