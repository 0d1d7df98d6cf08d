/*
 * Gathers departures under the mutex and hands the whole batch to the installed check, outside the
 * lock, once kBatch wait or a pass calls run.
 */
#include "src/adapter/qel/mesh/upkeep/cut_off_checks.hpp"

#include <utility>

namespace qel::mesh {

void CutOffChecks::install(Check check) {
  wire::MutexLock lock(mu_);
  check_ = std::make_shared<const Check>(std::move(check));
}

void CutOffChecks::defer(Departure departure) {
  {
    wire::MutexLock lock(mu_);
    waiting_.push_back(std::move(departure));
    if (waiting_.size() < kBatch) return;
  }
  run();
}

void CutOffChecks::run() {
  std::vector<Departure> due;
  std::shared_ptr<const Check> check;
  {
    wire::MutexLock lock(mu_);
    due.swap(waiting_);
    check = check_;
  }
  // Departures swapped out while no check is installed are dropped, not kept for later.
  if (!due.empty() && check && *check) (*check)(due);
}

size_t CutOffChecks::waiting() const {
  wire::MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace qel::mesh
