/*
 * Stores handles with hooks; on destruction each remaining hook runs as a detached task when a
 * runtime is current.
 */
#include "src/adapter/qel/grivix/daemon_lifecycle_record.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/mutex.hpp"

namespace qel::grivix {

DaemonLifecycleRecord::~DaemonLifecycleRecord() {
  // Without a current runtime, hooks are destroyed unrun.
  runtime::Runtime* rt = runtime::Runtime::try_current();
  for (auto& [handle, hook] : entries_) {
    if (hook && rt) rt->spawn_detached(run_release_hook(std::move(hook)));
  }
}

void DaemonLifecycleRecord::add(uint64_t handle, std::unique_ptr<ReleaseHook> hook) {
  wire::MutexLock lock(mu_);
  entries_.emplace_back(handle, std::move(hook));
}

// Any exception from release is swallowed; the hook is reset only after its release finishes.
asio::awaitable<void> run_release_hook(std::unique_ptr<ReleaseHook> hook) {
  try {
    co_await hook->release();
  } catch (...) {
    // The outcome of a release is nobody's to handle.
  }
  hook.reset();
}

}  // namespace qel::grivix
