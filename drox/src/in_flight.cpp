/*
 * Tracks the join handles of command tasks under a mutex, so tasks can be added from any thread.
 * take() hands all of them over at once, and wait_in_flight awaits each with its own timeout.
 */
#include "drox/src/in_flight.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/mutex.hpp"

#include <utility>

namespace qel::drox {

void InFlightCommands::add(runtime::JoinHandle<void> task) {
  wire::MutexLock lock(mu_);
  // Finished handles are pruned on each add, so the list does not grow with completed commands.
  std::erase_if(tasks_, [](const runtime::JoinHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

std::vector<runtime::JoinHandle<void>> InFlightCommands::take() {
  wire::MutexLock lock(mu_);
  // Leaves the list empty; tasks added later start a new list.
  return std::exchange(tasks_, {});
}

size_t InFlightCommands::size() const {
  wire::MutexLock lock(mu_);
  return tasks_.size();
}

asio::awaitable<void> wait_in_flight(std::vector<runtime::JoinHandle<void>> tasks, Nanos each) {
  for (auto& task : tasks) {
    // Invalid handles are skipped and join results are discarded, so a timed-out task just moves
    // on to the next. The total wait is at most the number of tasks times `each`.
    if (!task.valid()) continue;
    (void)co_await task.join_timeout(each);
  }
}

}  // namespace qel::drox
