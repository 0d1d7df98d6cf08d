#pragma once
// The deadline-driven expiry of organisation capability rows: a task that sleeps until the
// store's earliest row expiry (or, with no row, until a row appears), then removes every row whose
// expiry has come and publishes the store's new first generation.
//
// The task reads the runtime's wall clock (row expiries are wall-clock seconds) and sleeps on its
// timers, so tests drive it with a manual clock. It ends when the shutdown signal is set or fires.

#include "src/adapter/qel/behavior/org_capability_store.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qel::behavior {

// How long to sleep from `now` until the wall-clock second `expiry`; zero once it has come.
Nanos org_expiry_delay(uint64_t expiry, WallTime now);


asio::awaitable<void> org_capability_refresh_task(std::shared_ptr<OrgCapabilityStore> store,
                                                  runtime::ShutdownSignal shutdown);

}  // namespace qel::behavior
