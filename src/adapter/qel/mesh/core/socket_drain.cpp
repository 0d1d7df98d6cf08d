#include "src/adapter/qel/mesh/core/socket_drain.hpp"

#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

namespace qel::mesh {

void SocketDrain::emptied() {
  emptied_.fetch_add(1, std::memory_order_acq_rel);
  notify_.notify_waiters();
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
