/*
 * Runs a background loop that expires organisation capability rows as the earliest one comes due.
 * Each round reads the earliest expiry under the store's mutex. It then waits for shutdown, the
 * store's expiry wake, or a timer, and calls expire with the current second. Both waiters are
 * created before their conditions are checked, so a signal arriving in between is not lost.
 */
#include "src/adapter/qel/behavior/org_capability_expiry.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/mutex.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace qel::behavior {

Nanos org_expiry_delay(uint64_t expiry, WallTime now) {
  // Far-off expiries are capped: the task looks again after a year.
  constexpr uint64_t kLongestSleepSecs = 365ull * 24 * 3600;
  const uint64_t now_secs = identity::unix_seconds(now);
  // An expiry at or before the current second gives zero delay, and the loop expires at once.
  if (expiry <= now_secs) return Nanos::zero();
  // An expiry more than a year away sleeps one year. The next round then reads the earliest expiry
  // again.
  if (expiry - now_secs > kLongestSleepSecs) return std::chrono::seconds(kLongestSleepSecs);
  // The difference uses the exact wall time. With expiry 1000 and now at 999.4 s, the wait is 0.6
  // s.
  const Nanos until = std::chrono::seconds(expiry) - now.time_since_epoch();
  return until > Nanos::zero() ? until : Nanos::zero();
}

asio::awaitable<void> org_capability_refresh_task(std::shared_ptr<OrgCapabilityStore> store,
                                                  runtime::ShutdownSignal shutdown) {
  runtime::Runtime& rt = runtime::Runtime::current();
  for (;;) {
    // This is created before is_set is checked, so a shutdown set just after the check still
    // completes it.
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    // Created before the store is read, so a row that arrives meanwhile still wakes the task.
    auto woken = store->expiry_wake().notified();
    std::optional<uint64_t> earliest;
    {
      wire::MutexLock lock(store->mutex());
      earliest = store->earliest_expiry_locked();
    }
    if (!earliest) {
      // With no rows, only shutdown or a new row's wake can end the wait.
      auto r = co_await runtime::select(std::move(stop), std::move(woken));
      if (r.index() == 0) co_return;
      continue;
    }
    const Nanos delay = org_expiry_delay(*earliest, rt.clock().wall());
    if (delay > Nanos::zero()) {
      auto r = co_await runtime::select(std::move(stop), std::move(woken), runtime::sleep(rt.timers(), delay));
      if (r.index() == 0) co_return;
      // Index 2 is the timer, which falls through to expire.
      if (r.index() == 1) continue;  // an earlier expiry appeared
    }
    // The clock is read again because the sleep may overrun. Rows due by that later second expire
    // too.
    store->expire(identity::unix_seconds(rt.clock().wall()));
  }
}

}  // namespace qel::behavior
