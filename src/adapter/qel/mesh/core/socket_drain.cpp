/*
 * Counts each time the receive loop empties the socket, with the wall time of the latest emptying
 * and whether the loop is waiting now. `read_up_to` works out how far input is known to be read
 * from these, and `read_through` waits for the count to move.
 */
#include "src/adapter/qel/mesh/core/socket_drain.hpp"

#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

#include <algorithm>

namespace qel::mesh {

void SocketDrain::emptied(uint64_t now_ns) {
  // The time is stored before the count rises, so a task that sees the new count also sees this
  // time.
  emptied_at_ns_.store(now_ns, std::memory_order_release);
  waiting_.store(true, std::memory_order_release);
  emptied_.fetch_add(1, std::memory_order_acq_rel);
  notify_.notify_waiters();
}

uint64_t SocketDrain::read_up_to(uint64_t now_ns) const noexcept {
  if (waiting_.load(std::memory_order_acquire) || times_emptied() == 0) return now_ns;
  // For example, emptied at 100, the loop reading since then, and now 150 gives 100: anything
  // after 100 may still be in the socket.
  return std::min(now_ns, emptied_at_ns_.load(std::memory_order_acquire));
}

asio::awaitable<bool> SocketDrain::read_through(Nanos within) {
  const uint64_t before = times_emptied();
  if (before == 0) co_return false;  // no receive loop reads this socket
  const MonoTime deadline = deadline_after(runtime::Runtime::current().clock().now(), within);
  for (;;) {
    // Made before the count is read, so an emptying after the read wakes it.
    auto woken = notify_.notified();
    if (times_emptied() != before) co_return true;
    auto woke = co_await runtime::select(std::move(woken), runtime::sleep_until(deadline));
    if (woke.index() == 1) co_return times_emptied() != before;
  }
}

}  // namespace qel::mesh
