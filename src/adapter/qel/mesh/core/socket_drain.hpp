#pragma once
// Whether the node's receive loop has read its socket through: each time the loop finds the socket
// empty it says so here, and a task may wait for the next time; and up to when what came in has
// been read.
//
// A node whose process was stopped finds on waking its socket full of what its peers sent
// meanwhile, and a full socket drops what comes next, the answers to the node's own dials among
// it. So the maintenance loop, back from a pause, waits for the receive loop to have read the
// socket through before it judges its peers and has them redialled (upkeep/maintenance.hpp).
//
// Thread-safe.

#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace qel::mesh {

class SocketDrain {
 public:
  // The receive loop found the socket empty at `now_ns` (unix ns, the node clock's wall time) and
  // waits for more.
  void emptied(uint64_t now_ns);
  // The receive loop woke to read.
  void reading() noexcept { waiting_.store(false, std::memory_order_release); }
  // Up to when (unix ns) what the node's peers sent has been read: `now_ns` while the loop waits
  // on an empty socket (and when no loop ever read it), else when it last found the socket empty.
  uint64_t read_up_to(uint64_t now_ns) const noexcept;
  // Completes once the receive loop finds the socket empty after the call began, or once `within`
  // passed (on the calling runtime's clock), or at once when no receive loop ever said anything
  // here (nothing reads the socket); whether the socket was found empty.
  asio::awaitable<bool> read_through(Nanos within);
  // How many times the socket was found empty.
  uint64_t times_emptied() const noexcept { return emptied_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> emptied_{0};
  std::atomic<uint64_t> emptied_at_ns_{0};
  std::atomic<bool> waiting_{false};
  runtime::Notify notify_;
};

}  // namespace qel::mesh
