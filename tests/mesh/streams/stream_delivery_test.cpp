// Streams end to end between two started kit nodes that made their session by a real handshake:
// what one node sends on a stream reaches the other's event-data branch, whole and (on a reliable
// stream) in order, through credit, grants, acknowledgements and retransmission, also over a lossy
// link. The receiving branch checks every event against the pattern the sender wrote.
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/bug.hpp"

#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;

constexpr uint64_t kStream = 21;
constexpr size_t kEventSize = 8000;

// Event `index` of a transfer: its index in the first 8 bytes, then bytes that depend on both.
void fill_event(uint64_t index, std::span<uint8_t> out) {
  std::memcpy(out.data(), &index, sizeof index);
  uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = sizeof index; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
}

uint64_t index_of(std::span<const uint8_t> event) {
  uint64_t index = 0;
  if (event.size() >= sizeof index) std::memcpy(&index, event.data(), sizeof index);
  return index;
}

// The event-data branch of the receiving node: takes the events of stream `kStream`, in the order
// it is given them.
class DeliveredEvents final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    if (m.header.stream_id != kStream) return;
    std::lock_guard lock(mu_);
    for (const wire::SharedBytes& e : m.events) {
      const uint64_t index = index_of(e);
      expected_.resize(e.size());
      fill_event(index, expected_);
      if (e.size() != kEventSize || !std::ranges::equal(expected_, e.span())) ++corrupt_;
      if (index != order_.size()) out_of_order_ = true;
      order_.push_back(index);
      count_.store(order_.size(), std::memory_order_release);
    }
  }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  std::vector<uint64_t> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  uint64_t corrupt() const {
    std::lock_guard lock(mu_);
    return corrupt_;
  }
  bool out_of_order() const {
    std::lock_guard lock(mu_);
    return out_of_order_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> expected_;  // guarded by mu_
  std::vector<uint64_t> order_;    // guarded by mu_
  uint64_t corrupt_ = 0;           // guarded by mu_
  bool out_of_order_ = false;      // guarded by mu_
  std::atomic<uint64_t> count_{0};
};

// Sends events [first, first + count) in calls of `batch` events each.
asio::awaitable<Status<StreamSendError>> send_events(const MeshNode& node, StreamHandle h, uint64_t first,
                                                     uint64_t count, size_t batch) {
  std::vector<std::vector<uint8_t>> bodies(batch, std::vector<uint8_t>(kEventSize));
  std::vector<std::span<const uint8_t>> events;
  for (uint64_t at = first; at < first + count; at += batch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(batch, first + count - at));
    events.clear();
    for (size_t i = 0; i < n; ++i) {
      fill_event(at + i, bodies[i]);
      events.emplace_back(bodies[i]);
    }
    auto sent = co_await send_on_stream(node, h, wire::EventList(events), std::numeric_limits<uint64_t>::max());
    if (!sent) co_return sent;
  }
  co_return Unit{};
}

// Two started nodes with a handshaken session; node 1's event-data branch records (branches are
// installed before the receive loops start, which take them then).
struct DeliveryNodes {
  MeshKit kit;
  std::shared_ptr<DeliveredEvents> delivered = std::make_shared<DeliveredEvents>();
  qel::test::KitLink* link = nullptr;

  explicit DeliveryNodes(qel::test::MeshKitOptions options = {}) : kit(2, std::move(options)) {
    kit.node(1).tables()->receive.handlers->install_inbound(InboundBranch::EventData, delivered);
    kit.start_all();
    link = &kit.handshake(0, 1);
  }

  StreamHandle open(const StreamConfig& config) {
    auto h = kit.node(0).open_stream(kit.id(1), kStream, config);
    if (!h) bug("open_stream: {}", h.error().text());
    return *h;
  }

  std::shared_ptr<wire::StreamEntry> sending_stream() {
    return kit.node(0).tables()->sessions.table->get(kit.id(1))->session->streams().find_stream(kStream);
  }

  // Sends `count` events from node 0 and drives the clock (for timeouts and the flush task) until
  // node 1 has them all and the send ended; the send's result.
  Status<StreamSendError> transfer(StreamHandle h, uint64_t count, size_t batch, int max_steps) {
    auto task = kit.rt().spawn(send_events(kit.node(0), h, 0, count, batch));
    const bool done = kit.advance_until(
        [&] {
          link->proxy->clear_captured();  // nothing reads them; a long transfer would hoard them
          return delivered->count() >= count && task.is_finished();
        },
        10ms, max_steps);
    EXPECT_TRUE(done) << delivered->count() << " of " << count << " delivered";
    if (!task.is_finished()) {
      task.abort();
      return StreamSendError::failed("transfer did not finish");
    }
    auto joined = kit.rt().block_on(task.join());
    if (!joined) return StreamSendError::failed("send task failed");
    return std::move(*joined);
  }

  void expect_all_in_order(uint64_t count) {
    EXPECT_EQ(delivered->count(), count);
    EXPECT_EQ(delivered->corrupt(), 0u);
    EXPECT_FALSE(delivered->out_of_order());
  }
};

TEST(StreamDelivery, AReliableStreamDeliversALargePayloadInOrderAndIntact) {
  // 64 MiB (8,389 packets).
  constexpr uint64_t kEvents = ((64ull << 20) + kEventSize - 1) / kEventSize;
  DeliveryNodes n;
  const StreamHandle h = n.open(StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  const auto sent = n.transfer(h, kEvents, 64, 20'000);
  ASSERT_TRUE(sent) << sent.error().text();
  n.expect_all_in_order(kEvents);
  const auto stream = n.sending_stream();
  EXPECT_LE(stream->credit_available(), 256'000u);
  EXPECT_GT(stream->grants_received(), 0u) << "credit came back from the receiver";
}

// Two started nodes with a session straight between them, no proxy: node 0's stream packets go
// from its socket to node 1's, where its event-data branch records them.
struct SocketToSocket {
  MeshKit kit;
  std::shared_ptr<DeliveredEvents> delivered = std::make_shared<DeliveredEvents>();

  explicit SocketToSocket(qel::test::IpFamily family)
      : kit(2, qel::test::MeshKitOptions{.configure = [family](size_t, MeshNodeConfig& config) {
              config.bind_addr = qel::test::loopback(family);
              config.recv_buffer_size = 4u << 20;
            }}) {
    kit.node(1).tables()->receive.handlers->install_inbound(InboundBranch::EventData, delivered);
    const auto keys = qel::test::make_session_pair(0xC0A1, 7);
    MeshKit::install_session(kit.node(0), kit.id(1), wire::PeerAddr::direct(kit.node(1).local_addr()), keys.a);
    MeshKit::install_session(kit.node(1), kit.id(0), wire::PeerAddr::direct(kit.node(0).local_addr()), keys.b);
    kit.start_all();
  }

  // Sends `count` full events in calls of 32 on a reliable stream and waits until node 1 has them.
  void transfer(uint64_t count) {
    auto h = kit.node(0).open_stream(kit.id(1), kStream, StreamConfig{.window = 1u << 20, .weight = 1, .reliable = 1});
    ASSERT_TRUE(h);
    auto task = kit.rt().spawn(send_events(kit.node(0), *h, 0, count, 32));
    ASSERT_TRUE(kit.advance_until([&] { return delivered->count() >= count && task.is_finished(); }, 10ms, 20'000))
        << delivered->count() << " of " << count;
    auto joined = kit.rt().block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(delivered->count(), count);
    EXPECT_EQ(delivered->corrupt(), 0u);
    EXPECT_FALSE(delivered->out_of_order());
  }
};

// Straight from socket to socket, over IPv4 and over IPv6: a call's packets leave together, as
// segmented messages, a receiving socket with receive offload takes several of them in one buffer,
// and the receive loop cuts that back into every packet, in order and intact.
class StreamDeliverySocketToSocket : public ::testing::TestWithParam<qel::test::IpFamily> {};

TEST_P(StreamDeliverySocketToSocket, PacketsReceivedCoalescedAreCutBackIntoEveryOneInOrder) {
  constexpr uint64_t kEvents = 512;  // about 4 MiB
  const qel::test::IpFamily family = GetParam();
  if (family == qel::test::IpFamily::V6 && !qel::test::UdpTestSocket(qel::test::loopback_v6()).ok()) {
    GTEST_SKIP() << "::1 is not available here";
  }
  SocketToSocket n(family);
  MeshKit& kit = n.kit;
  const adapter::Transport& receiving = *kit.node(1).transport();
  if (!qel::test::wait_until([&] { return receiving.receive_offload(); }, 2s)) {
    GTEST_SKIP() << "the kernel offers no UDP receive offload";
  }
  n.transfer(kEvents);
  const auto& sending = kit.node(0).transport()->send_counters();
  EXPECT_LT(2 * sending.calls.load(), sending.datagrams.load()) << "the packets left several to a send call";
  if (!kit.node(0).transport()->segmentation()) GTEST_SKIP() << "the kernel offers no UDP segmentation offload";
  EXPECT_GT(receiving.receive_counters().coalesced.load(), 0u) << "no buffer held more than one packet";
}

INSTANTIATE_TEST_SUITE_P(Families, StreamDeliverySocketToSocket,
                         ::testing::Values(qel::test::IpFamily::V4, qel::test::IpFamily::V6), qel::test::FamilyName{});

TEST(StreamDelivery, SealingAndOpeningAStreamStartNoThreadOfTheirOwn) {
  // Full packets sealed in batches as they leave, received batches opened together: all of it on
  // the tasks that send and receive, so the process has the threads it had before.
  SocketToSocket n(qel::test::IpFamily::V4);
  const size_t threads = qel::test::thread_count();
  ASSERT_GT(threads, 0u) << "/proc/self/task cannot be read";
  n.transfer(256);
  EXPECT_EQ(qel::test::thread_count(), threads);
}

TEST(StreamDelivery, AStreamWithWindowZeroIsNeverCreditLimited) {
  // 8 MB, thirty times the usual window, with no credit ever counted or waited for.
  constexpr uint64_t kEvents = 1'000;
  DeliveryNodes n;
  const StreamHandle h = n.open(StreamConfig{.window = 0, .weight = 1, .reliable = 1});
  const auto sent = n.transfer(h, kEvents, 16, 20'000);
  ASSERT_TRUE(sent) << sent.error().text();
  n.expect_all_in_order(kEvents);
  const auto stream = n.sending_stream();
  EXPECT_EQ(stream->credit_stalls(), 0u);
  EXPECT_EQ(stream->credit_window(), 0u);
  EXPECT_EQ(stream->credit_debt(), 0u);
}

TEST(StreamDelivery, AnUnreliableStreamDeliversPacketsAsTheyCome) {
  DeliveryNodes n;
  // The first data packet is held on the link; the second reaches the branch before it.
  auto data_seen = std::make_shared<std::atomic<int>>(0);  // the hook may run until the proxy closes
  n.link->proxy->set_hook([data_seen](LinkDirection d, std::span<const uint8_t> bytes) {
    if (d == LinkDirection::AtoB && bytes.size() > kEventSize && data_seen->fetch_add(1) == 0) return LinkVerdict::hold();
    return LinkVerdict::pass();
  });
  const StreamHandle h = n.open(StreamConfig{.window = 256'000, .weight = 1, .reliable = 0});
  for (uint64_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> body(kEventSize);
    fill_event(i, body);
    const std::span<const uint8_t> event(body);
    const auto sent = n.kit.rt().block_on(send_on_stream(n.kit.node(0), h, wire::EventList(&event, 1), 0));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  ASSERT_TRUE(qel::test::wait_until([&] { return n.delivered->count() == 1; }));
  EXPECT_EQ(n.delivered->order(), std::vector<uint64_t>{1});
  EXPECT_EQ(n.link->proxy->release_held(), 1u);
  ASSERT_TRUE(qel::test::wait_until([&] { return n.delivered->count() == 2; }));
  EXPECT_EQ(n.delivered->order(), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(n.delivered->corrupt(), 0u);
}

TEST(StreamDelivery, AReliableStreamDeliversEverythingInOrderOverALossyLink) {
  struct Case {
    const char* name;
    double loss;
  };
  constexpr uint64_t kEvents = 400;  // about 3 MiB
  for (const Case c : {Case{"1 % loss", 0.01}, Case{"10 % loss", 0.10}}) {
    SCOPED_TRACE(c.name);
    DeliveryNodes n;
    // Datagrams in both directions (data, grants, resend requests, resends) are lost alike.
    struct Loss {
      std::mutex mu;
      std::mt19937_64 rng{0x5EED};
      uint64_t dropped = 0;  // guarded by mu
    };
    auto lossy = std::make_shared<Loss>();  // the hook may run until the proxy closes
    n.link->proxy->set_hook([lossy, loss = c.loss](LinkDirection, std::span<const uint8_t>) {
      std::lock_guard lock(lossy->mu);
      if (!std::bernoulli_distribution(loss)(lossy->rng)) return LinkVerdict::pass();
      ++lossy->dropped;
      return LinkVerdict::drop();
    });
    const StreamHandle h = n.open(StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
    const auto sent = n.transfer(h, kEvents, 16, 20'000);
    ASSERT_TRUE(sent) << sent.error().text();
    n.expect_all_in_order(kEvents);
    std::lock_guard lock(lossy->mu);
    EXPECT_GT(lossy->dropped, 0u);
  }
}


// The receiver's every answer on the stream (grants, gap reports) is lost for longer than seven
// retransmissions take, while its heartbeats still arrive: the peer is alive, so the sender keeps
// its packets and goes on probing with the oldest, and once answers get through again the
// transfer ends whole. Past their seventh retransmission the packets used to be given up (a
// stream reset) as soon as no answer had come since their last resend; an answer that came in the
// same instant as that resend did not count either.
TEST(StreamDelivery, APeerWhoseAnswersAreLostButWhoLivesNeverHasPacketsGivenUp) {
  constexpr uint64_t kEvents = 8;
  DeliveryNodes n(qel::test::MeshKitOptions{.configure = [](size_t, MeshNodeConfig& config) {
    config.heartbeat_interval = wire::Duration::from_millis(200);
    config.liveness_interval = wire::Duration::from_secs(1);  // dead after 3 s of silence
  }});
  auto answers_lost = std::make_shared<std::atomic<bool>>(true);
  auto heartbeats = std::make_shared<std::atomic<uint64_t>>(0);
  n.link->proxy->set_hook([answers_lost, heartbeats](LinkDirection d, std::span<const uint8_t> bytes) {
    if (d != LinkDirection::BtoA || !answers_lost->load()) return LinkVerdict::pass();
    if (bytes.size() == kSealOverhead) {
      heartbeats->fetch_add(1);
      return LinkVerdict::pass();
    }
    return LinkVerdict::drop();
  });
  const StreamHandle h = n.open(StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  auto task = n.kit.rt().spawn(send_events(n.kit.node(0), h, 0, kEvents, 8));
  const auto& control = *n.kit.node(0).tables()->streams.counters;
  // 10 s: seven retransmissions take under 5 s even from the initial timeout.
  (void)n.kit.advance_until([&] { return control.resets.packets.load() != 0; }, 50ms, 200);
  EXPECT_EQ(control.resets.packets.load(), 0u) << "a packet was given up while the peer lived";
  EXPECT_GT(heartbeats->load(), 10u);
  EXPECT_EQ(n.delivered->count(), kEvents) << "the receiver had everything all along";
  const auto stream = n.sending_stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }));
  // With no answer the timer probes with the oldest packet alone, past its seventh resend.
  EXPECT_GT(control.retransmitted.load(), 7u);

  answers_lost->store(false);
  ASSERT_TRUE(n.kit.advance_until([&] { return task.is_finished() && !stream->with_mode([](wire::ReliabilityMode& m) {
    return m.has_in_flight();
  }); }, 50ms, 200));
  auto joined = n.kit.rt().block_on(task.join());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(control.resets.packets.load(), 0u);
  n.expect_all_in_order(kEvents);
}

// Two sends share the stream: one reserves a number (its packet on its way), the other sends four
// events on the numbers after it, and then the first one's hand-off fails and gives its reservation
// back. The number cannot be handed out again (a later one was taken), so no packet would ever carry
// it, and the receiver, which holds the four behind it, would wait on it for good: the sender sends
// it as an empty packet instead, and the four are delivered, in order, after the four before.
TEST(StreamDelivery, ASendGivenBackBehindAnotherOnTheStreamLeavesNoNumberTheReceiverWaitsOnForGood) {
  DeliveryNodes n;
  const StreamHandle h = n.open(StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(n.transfer(h, 4, 4, 2'000));
  const auto session = n.kit.node(0).tables()->sessions.table->get(n.kit.id(1))->session;
  auto failing = wire::reserve_stream_credit(session->streams_ptr(), kStream, h.session_id, h.generation,
                                             static_cast<uint32_t>(kEventSize + 4 + kSealOverhead), 1, true);
  ASSERT_TRUE(failing.ok());

  auto task = n.kit.rt().spawn(send_events(n.kit.node(0), h, 4, 4, 4));
  ASSERT_TRUE(n.kit.advance_until([&] { return task.is_finished(); }, 10ms, 2'000));
  auto joined = n.kit.rt().block_on(task.join());
  ASSERT_TRUE(joined && *joined);
  (void)n.kit.advance_until([&] { return n.delivered->count() > 4; }, 10ms, 20);
  EXPECT_EQ(n.delivered->count(), 4u) << "the four wait behind the number taken";

  wire::release_stream_credit(failing->guard);
  const auto stream = n.sending_stream();
  EXPECT_TRUE(n.kit.advance_until(
      [&] {
        return n.delivered->count() == 8 && !stream->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); });
      },
      10ms, 2'000))
      << n.delivered->count() << " of 8 delivered";
  n.expect_all_in_order(8);
  EXPECT_EQ(stream->credit_available(), 256'000u) << "the empty packet's charge came back with its acknowledgement";
}

// Ten in a hundred datagrams lost at random in each direction over a long transfer: every event
// arrives in order and the sender never gives a packet up (no reset). The resends per lost data
// packet, and whatever the receiver's socket dropped besides, are printed.
TEST(StreamDelivery, AReliableStreamUnderSteadyLossArrivesWholeWithoutGivingUp) {
  constexpr uint64_t kEvents = 640;  // about 5 MiB: five of the larger window
  struct Case {
    const char* name;
    uint32_t window;
    uint64_t seed;
  };
  for (const Case c : {Case{"window 256,000", 256'000, 0x10C0FFEE}, Case{"window 1 MiB", 1u << 20, 0x5EED}}) {
    SCOPED_TRACE(c.name);
    // Receive buffers that hold a whole window: the only loss is the link's.
    DeliveryNodes n(qel::test::MeshKitOptions{.configure = [](size_t, MeshNodeConfig& config) {
      config.recv_buffer_size = 4u << 20;
    }});
    struct Loss {
      std::mutex mu;
      std::mt19937_64 rng;
      uint64_t data_dropped = 0;  // guarded by mu
    };
    auto lossy = std::make_shared<Loss>();
    lossy->rng.seed(c.seed);
    n.link->proxy->set_hook([lossy](LinkDirection d, std::span<const uint8_t> bytes) {
      std::lock_guard lock(lossy->mu);
      if (!std::bernoulli_distribution(0.10)(lossy->rng)) return LinkVerdict::pass();
      if (d == LinkDirection::AtoB && bytes.size() > kEventSize) ++lossy->data_dropped;
      return LinkVerdict::drop();
    });
    const StreamHandle h = n.open(StreamConfig{.window = c.window, .weight = 1, .reliable = 1});
    auto task = n.kit.rt().spawn(send_events(n.kit.node(0), h, 0, kEvents, 64));
    auto done = [&] { return n.delivered->count() >= kEvents && task.is_finished(); };
    const auto& control = *n.kit.node(0).tables()->streams.counters;
    // The clock moves only once the two nodes have acted on its last move, so a resend timer
    // fires for a datagram that was lost, never for one still on its way on a slow machine.
    (void)n.kit.advance_until(
        [&] {
          n.link->proxy->clear_captured();
          return done() || control.resets.packets.load() != 0;
        },
        5ms, 20'000);
    EXPECT_EQ(control.resets.packets.load(), 0u) << "a packet was given up";
    ASSERT_TRUE(done()) << n.delivered->count() << " of " << kEvents << " delivered";
    auto joined = n.kit.rt().block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    n.expect_all_in_order(kEvents);
    const uint64_t resent = control.retransmitted.load() + n.kit.node(0).tables()->sends.counters->retransmissions.load();
    std::lock_guard lock(lossy->mu);
    ASSERT_GT(lossy->data_dropped, 0u);
    std::printf("%s: %llu data packets lost, %llu resent (%.2f per loss), %llu dropped by the receiver's socket\n",
                c.name, static_cast<unsigned long long>(lossy->data_dropped), static_cast<unsigned long long>(resent),
                static_cast<double>(resent) / static_cast<double>(lossy->data_dropped),
                static_cast<unsigned long long>(qel::test::udp_receive_drops(n.kit.node(1).local_addr()).value_or(0)));
  }
}

}  // namespace
}  // namespace qel::mesh
