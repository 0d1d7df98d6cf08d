#pragma once
// The operator command tasks still running, and the bounded wait for them at shutdown.
//
// The App adds the join handle of each command task it spawns (the handles of tasks already
// finished are dropped then); at shutdown the list is taken
// out whole (its lock held only for that) and each task, in the order it was added, is given
// until it ends or `each` has passed since its own wait began, whichever comes first. Outcomes
// are ignored; a task still running after its time is left running, not cancelled, and ends with
// the runtime. So n unfinished tasks delay the exit by up to n x `each`; a finished one costs
// nothing. Thread-safe.

#include "src/runtime/task.hpp"
#include "src/runtime/time.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qel::drox {

inline constexpr Nanos kInFlightWait = std::chrono::seconds(2);

class InFlightCommands {
 public:
  void add(runtime::JoinHandle<void> task);
  // The handles, oldest first; the list is left empty.
  std::vector<runtime::JoinHandle<void>> take();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<runtime::JoinHandle<void>> tasks_;  // guarded by mu_
};

// A task of the runtime: the waits described above, one after another.
asio::awaitable<void> wait_in_flight(std::vector<runtime::JoinHandle<void>> tasks, Nanos each = kInFlightWait);

}  // namespace qel::drox
