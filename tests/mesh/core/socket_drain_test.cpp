// Waiting for the receive loop to read the node's socket through: only an emptying after the wait
// began ends it, a socket no loop reads is not waited on, and the wait is bounded. Up to when what
// came in has been read: now while the loop waits on an empty socket, else when it last found it
// empty.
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

  drain.emptied(0);  // before the wait: does not count
  auto read = m.rt.spawn(read_through(&drain, 1s));
  ASSERT_TRUE(settle(m.rt));
  EXPECT_FALSE(read.is_finished());
  drain.emptied(0);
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

TEST(SocketDrain, WhatCameInIsReadUpToNowOnlyWhileTheLoopWaitsOnAnEmptySocket) {
  SocketDrain drain;
  EXPECT_EQ(drain.read_up_to(1000), 1000u) << "no receive loop: nothing to hold the time back";
  drain.emptied(400);
  EXPECT_EQ(drain.read_up_to(1000), 1000u) << "waiting on an empty socket";
  drain.reading();
  EXPECT_EQ(drain.read_up_to(1000), 400u) << "busy on what it read: what came since waits unread";
  EXPECT_EQ(drain.read_up_to(300), 300u) << "never past now";
  drain.emptied(900);
  EXPECT_EQ(drain.read_up_to(1000), 1000u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
