#pragma once
// A daemon lifecycle record: the handles a daemon holds on this node, each with an optional
// release hook. The record is shared; when its last reference goes, every hook still present is
// taken out and, on a thread where a runtime runs, started as a task of its own
// (`run_release_hook`) that nothing waits for; elsewhere the hook is dropped without being run.
// What a hook's release does is the hook's own. Thread-safe.

// The C library's headers come first: Asio picks how it allocates coroutine frames by what they
// define, and every file must make the same choice.
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace qel::grivix {

class ReleaseHook {
 public:
  virtual ~ReleaseHook() = default;
  virtual asio::awaitable<void> release() = 0;
};

class DaemonLifecycleRecord {
 public:
  DaemonLifecycleRecord() = default;
  DaemonLifecycleRecord(const DaemonLifecycleRecord&) = delete;
  DaemonLifecycleRecord& operator=(const DaemonLifecycleRecord&) = delete;
  ~DaemonLifecycleRecord();

  // `hook` may be null: a handle without one.
  void add(uint64_t handle, std::unique_ptr<ReleaseHook> hook);

 private:
  wire::Mutex mu_;
  std::vector<std::pair<uint64_t, std::unique_ptr<ReleaseHook>>> entries_ QEL_GUARDED_BY(mu_);
};

// Runs the hook's release, ignoring its outcome, then drops the hook.
asio::awaitable<void> run_release_hook(std::unique_ptr<ReleaseHook> hook);

}  // namespace qel::grivix
