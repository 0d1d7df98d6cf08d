// Waiting for the receive loop to read the node's socket through: only an emptying after the wait
// began ends it, a socket no loop reads is not waited on, and the wait is bounded.
#include "src/adapter/qel/mesh/core/socket_drain.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::settle;
using qel::test::wait_until;

asio::awaitable<bool> read_through(SocketDrain* drain, Nanos within) { co_return co_await drain->read_through(within); }

TEST(SocketDrain, OnlyAnEmptyingAfterTheWaitBeganEndsItWithinItsBound) {
  qel::test::ManualRuntime m;
  SocketDrain drain;
  EXPECT_FALSE(m.rt.block_on(read_through(&drain, 1s))) << "no receive loop ever read it: not waited on";

  drain.emptied();  // before the wait: does not count
  auto read = m.rt.spawn(read_through(&drain, 1s));
  ASSERT_TRUE(settle(m.rt));
  EXPECT_FALSE(read.is_finished());
  drain.emptied();
  ASSERT_TRUE(wait_until([&] { return read.is_finished(); }));
  EXPECT_TRUE(*m.rt.block_on(qel::test::join_of(read)));
  EXPECT_EQ(drain.times_emptied(), 2u);

  auto never = m.rt.spawn(read_through(&drain, 1s));
  ASSERT_TRUE(settle(m.rt));
  m.clock.advance(999ms);
  ASSERT_TRUE(settle(m.rt));
  EXPECT_FALSE(never.is_finished());
  m.clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return never.is_finished(); }));
  EXPECT_FALSE(*m.rt.block_on(qel::test::join_of(never))) << "not found empty within the bound";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
