#pragma once
// The body of a task that does one pass of work on every tick of a period until shutdown: the
// first tick at once, then one per period (missed ticks skipped). A zero period counts as one
// second; the largest duration switches the ticks off, and the task only waits for shutdown.
// `pass` runs on the task's thread and must not throw.
//
// The second form serves a task that ends by itself: its `pass` returns false when what it works
// on is gone, and the task then ends; with `FirstPass::AfterOnePeriod` the tick due at once runs
// no pass, so the first pass comes one period after the start.

#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <functional>

namespace qel::runtime {

enum class FirstPass { AtOnce, AfterOnePeriod };

asio::awaitable<void> run_periodic(wire::Duration period, ShutdownSignal shutdown, std::function<void()> pass);
asio::awaitable<void> run_periodic(wire::Duration period, ShutdownSignal shutdown, std::function<bool()> pass,
                                   FirstPass first);

}  // namespace qel::runtime
