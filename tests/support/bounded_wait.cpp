/*
 * Runs `work` on its own thread and waits for a promise that the thread fulfils once `work`
 * returns.
 */
#include "tests/support/bounded_wait.hpp"

#include <future>
#include <memory>
#include <thread>

namespace qel::test {

bool returns_within(std::function<void()> work, std::chrono::milliseconds limit) {
  // The promise is shared so that a detached thread can still set it after this function has
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread runner([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (returned.wait_for(limit) == std::future_status::ready) {
    runner.join();
    return true;
  }
  runner.detach();
  return false;
}

}  // namespace qel::test
