#pragma once
// The body of a task that does one pass of work on every tick of a period until shutdown: the
// first tick at once, then one per period (missed ticks skipped). A zero period counts as one
// second; the largest duration switches the ticks off, and the task only waits for shutdown.
// `pass` runs on the task's thread and must not throw.

#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <functional>

namespace qel::runtime {

asio::awaitable<void> run_periodic(wire::Duration period, ShutdownSignal shutdown, std::function<void()> pass);

}  // namespace qel::runtime
