/*
 * Runs a pass of work on each interval tick until shutdown fires or the pass returns false; the
 * first overload wraps a void pass so it always continues and starts at once.
 */
#include "src/runtime/periodic_task.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

#include <chrono>
#include <utility>

namespace qel::runtime {

asio::awaitable<void> run_periodic(wire::Duration period, ShutdownSignal shutdown, std::function<void()> pass) {
  co_await run_periodic(
      period, std::move(shutdown),
      [pass = std::move(pass)] {
        pass();
        return true;
      },
      FirstPass::AtOnce);
}

asio::awaitable<void> run_periodic(wire::Duration period, ShutdownSignal shutdown, std::function<bool()> pass,
                                   FirstPass first) {
  if (period.is_max()) {
    auto stop = shutdown.notified();
    if (!shutdown.is_set()) co_await std::move(stop);
    co_return;
  }
  Runtime& rt = Runtime::current();
  const Nanos every = period.is_zero() ? Nanos(std::chrono::seconds(1)) : period.to_nanos();
  Interval interval(rt.timers(), every);
  bool skip = first == FirstPass::AfterOnePeriod;
  for (;;) {
    // The wait is created before the flag check, so a shutdown set after the check still ends the
    // select.
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await select(std::move(stop), interval.tick());
    if (woke.index() == 0) co_return;
    // std::exchange clears skip on first use, so only the first tick is skipped with
    // AfterOnePeriod.
    if (std::exchange(skip, false)) continue;
    if (!pass()) co_return;
  }
}

}  // namespace qel::runtime
