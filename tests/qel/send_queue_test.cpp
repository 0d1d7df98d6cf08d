/*
 * Tests SendQueue, a bounded FIFO of datagram, destination and credit reservation entries,
 * together with send_queue_worker and SendQueueSlot. The worker waits on the queue's wake signal
 * and sends each entry through a Transport, updating SendCounters. It ends once the queue is
 * closed and drained. A reservation is kept when its send succeeds and returned when the send
 * fails, when an entry is dropped or discarded, or when the entry is refused. SendQueueSlot
 * creates its queue and worker on first use, and after close() refuses everything.
 */
#include "src/adapter/qel/send_queue.hpp"

#include "src/runtime/runtime.hpp"
#include "tests/qel/loopback.hpp"
#include "tests/support/credit_stream.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>


namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::wait_until;
using test::bytes_of;
using test::loopback_v4;
using test::Receiver;

using Stream = ::qel::testing::CreditStream;

// Binds on the IPv4 loopback address of the given runtime.
std::shared_ptr<Transport> bound_transport(runtime::Runtime& rt) {
  auto t = Transport::bind(rt.io_context(), loopback_v4());
  EXPECT_TRUE(t);
  return *t;
}

TEST(SendQueueWorker, WaitsOnAnEmptyOpenQueueAndEndsWhenItIsClosed) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 1, nullptr});
  auto transport = bound_transport(rt);
  auto queue = std::make_shared<SendQueue>();
  auto counters = std::make_shared<SendCounters>();
  auto worker = rt.spawn(send_queue_worker(queue, transport, counters));

  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  ASSERT_TRUE(qel::test::settle(rt));  // the worker is parked
  EXPECT_FALSE(worker.is_finished()) << "an empty open queue keeps the worker waiting";

  // The push alone does not wake the parked worker; the test signals wake() itself.
  ASSERT_TRUE(queue->push({bytes_of({1, 2, 3}), wire::PeerAddr::direct(rx.addr()), {}}));
  queue->wake().notify_one();
  EXPECT_EQ(rx.recv(), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(wait_until([&] { return counters->sent.load() == 1; }));
  EXPECT_FALSE(worker.is_finished());
  EXPECT_FALSE(queue->sending());

  // Closing an empty queue ends the worker, and the queue then reports stopped.
  queue->close();
  ASSERT_TRUE(rt.block_on(qel::test::join_of(worker)));
  EXPECT_TRUE(queue->stopped());
}

TEST(SendQueueWorker, DrainsWhatWasQueuedBeforeTheCloseInOrder) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 1, nullptr});
  auto transport = bound_transport(rt);
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  auto queue = std::make_shared<SendQueue>();
  auto counters = std::make_shared<SendCounters>();
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(queue->push({bytes_of({i}), wire::PeerAddr::direct(rx.addr()), {}}));
  // Entries queued before close are still sent, in order; a push after close is refused.
  queue->close();
  EXPECT_FALSE(queue->push({bytes_of({9}), wire::PeerAddr::direct(rx.addr()), {}}));
  ASSERT_TRUE(rt.block_on(qel::test::join_of(rt.spawn(send_queue_worker(queue, transport, counters)))));
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), std::vector<uint8_t>{i});
  EXPECT_EQ(counters->sent.load(), 5u);
}

TEST(SendQueueWorker, ASuccessKeepsTheCreditAndAFailureGivesItBack) {
  qel::test::ManualRuntime m;
  auto transport = bound_transport(m.rt);
  Stream stream(m.clock);
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  const auto relay = loopback_v4(9);
  auto tunnel = transport->tunnels().open(relay, 1);
  ASSERT_TRUE(tunnel.capacity() == 1);
  // The tunnel has room for one frame and is never read, so this frame keeps it full and any later
  // relay send must wait.
  ASSERT_TRUE(m.rt.block_on(transport->send_to(bytes_of({0}), wire::PeerAddr::relay(relay, 1))));  // full for good

  auto queue = std::make_shared<SendQueue>();
  auto counters = std::make_shared<SendCounters>();
  ASSERT_TRUE(queue->push({bytes_of({1}), wire::PeerAddr::direct(rx.addr()), stream.reserve(100)}));
  ASSERT_TRUE(queue->push({bytes_of({2}), wire::PeerAddr::relay(relay, 1), stream.reserve(200)}));
  // Stream credit starts at 1000; the reservations of 100 and 200 leave 700.
  EXPECT_EQ(stream.credit(), 700u);
  auto worker = m.rt.spawn(send_queue_worker(queue, transport, counters));

  // The first send is done and the second waits on the tunnel under its deadline.
  ASSERT_TRUE(wait_until([&] { return counters->sent.load() == 1 && m.rt.timers().pending() == 1; }));
  EXPECT_TRUE(queue->sending());
  // Advancing 5 seconds lets the deadline expire. The failed send returns its 200 (700 to 900),
  // while the successful send keeps its 100.
  m.clock.advance(5s);
  ASSERT_TRUE(wait_until([&] { return counters->failed.load() == 1; }));
  ASSERT_TRUE(wait_until([&] { return stream.credit() == 900u; })) << stream.credit();
  EXPECT_EQ(rx.recv(), std::vector<uint8_t>{1});

  queue->close();
  ASSERT_TRUE(m.rt.block_on(qel::test::join_of(worker)));
}

TEST(SendQueue, AFullQueueDropsItsOldestEntryAndReturnsItsCredit) {
  ManualClock clock;
  Stream stream(clock);
  // Capacity 2: the third push drops the oldest entry, tag 1, and returns its 100 of credit,
  // bringing it back to 1000.
  SendQueue queue(2);
  const auto to = wire::PeerAddr::direct(loopback_v4(9));
  ASSERT_TRUE(queue.push({bytes_of({1}), to, stream.reserve(100)}));
  ASSERT_TRUE(queue.push({bytes_of({2}), to, {}}));
  ASSERT_TRUE(queue.push({bytes_of({3}), to, {}}));
  EXPECT_EQ(queue.overflow_drops(), 1u);
  EXPECT_EQ(stream.credit(), 1000u);
  EXPECT_EQ(queue.len(), 2u);
  EXPECT_EQ(queue.take()->datagram.span()[0], 2);
}

TEST(SendQueueSlot, MakesTheQueueOnFirstUseAndAfterCloseDropsEverything) {
  qel::test::ManualRuntime m;
  auto transport = bound_transport(m.rt);
  Stream stream(m.clock);
  auto counters = std::make_shared<SendCounters>();
  SendQueueSlot slot(transport, counters);
  // No queue exists until the first datagram is queued.
  EXPECT_EQ(slot.queue(), nullptr);

  // A relay tunnel that never drains holds the worker in its send, so later entries stay queued.
  const auto relay = loopback_v4(9);
  auto tunnel = transport->tunnels().open(relay, 1);
  const auto to = wire::PeerAddr::relay(relay, 1);
  auto run = [&]() -> asio::awaitable<void> {
    // The first send fills the one-frame tunnel; the second then waits in the send, holding the
    // worker.
    EXPECT_TRUE(slot.queue_datagram(bytes_of({1}), to, stream.reserve(100)));  // fills the tunnel
    EXPECT_TRUE(slot.queue_datagram(bytes_of({2}), to, stream.reserve(100)));  // waits in the send
    co_return;
  };
  m.rt.block_on(run());
  ASSERT_NE(slot.queue(), nullptr);
  ASSERT_TRUE(wait_until([&] { return counters->sent.load() == 1 && slot.queue()->sending(); }));
  EXPECT_TRUE(slot.queue_datagram(bytes_of({3}), to, stream.reserve(100)));
  EXPECT_EQ(slot.queue()->len(), 1u);
  // Three reservations of 100 leave 700.
  EXPECT_EQ(stream.credit(), 700u);

  // Closing discards the queued entry and aborts the waiting send. Both return their 100 (700 to
  // 900), while the first, sent, keeps its own.
  slot.close();
  EXPECT_EQ(slot.queue()->len(), 0u);
  EXPECT_TRUE(slot.queue()->closed());
  // The aborted send and the discarded entry both gave their credit back.
  ASSERT_TRUE(wait_until([&] { return stream.credit() == 900u; })) << stream.credit();
  // A refused datagram's reservation is returned at once, so credit stays at 900 and refused
  // counts it.
  EXPECT_FALSE(slot.queue_datagram(bytes_of({4}), to, stream.reserve(100)));
  EXPECT_EQ(stream.credit(), 900u);
  EXPECT_EQ(counters->refused.load(), 1u);
  // close() is called again on the already closed slot.
  slot.close();
}

}  // namespace
}  // namespace qel::adapter
