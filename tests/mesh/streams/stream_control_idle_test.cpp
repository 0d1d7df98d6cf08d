// The stream control sender at rest: with no grant pending it waits on its notifier alone (no
// timer armed, so an idle node does not wake every millisecond), and a grant recorded then wakes
// it at once, without the clock moving.
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"

#include "tests/mesh/stream_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using test::kNodeB;
using test::RecordingSender;
using test::stream_header;
using test::StreamPair;

TEST(StreamControlSenderAtRest, WaitsOnItsNotifierAloneUntilAGrantIsRecorded) {
  qel::test::ManualRuntime rt{1};
  StreamPair p;
  auto sender = std::make_shared<RecordingSender>();
  StreamControlContext ctx = p.control(p.b, kNodeB, sender);
  runtime::ShutdownSignal shutdown;
  ctx.shutdown = shutdown;
  auto task = rt.rt.spawn(stream_control_sender(ctx));
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(rt.rt.timers().pending(), 0u) << "nothing pending: no 1 ms timer";

  for (int round = 0; round < 2; ++round) {
    p.receive(stream_header(7, static_cast<uint64_t>(round), 0), 1000);
    ASSERT_TRUE(qel::test::wait_until([&] { return sender->size() == static_cast<size_t>(round + 1); }))
        << "the recorded grant went out with the clock standing still";
    ASSERT_TRUE(qel::test::settle(rt.rt));
    EXPECT_EQ(rt.rt.timers().pending(), 0u) << "at rest again";
  }

  shutdown.trigger();
  ASSERT_TRUE(qel::test::wait_until([&] { return task.is_finished(); }));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
