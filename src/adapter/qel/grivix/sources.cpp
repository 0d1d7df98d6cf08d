/*
 * Each registry guards one list with its own lock and holds it only to append, replace or copy.
 * The source lists and the heat slot take shared reader locks for copies and exclusive locks for
 * writes. TickObserverList owns its observers outright and runs their polls with its lock
 * released.
 */
#include "src/adapter/qel/grivix/sources.hpp"

#include "wire/src/mutex.hpp"

namespace qel::grivix {

void GrivixSourceRegistry::add_rtt(std::shared_ptr<RttSource> source) {
  wire::MutexLock lock(mu_);
  lists_.rtt.push_back(std::move(source));
}

void GrivixSourceRegistry::add_health(std::shared_ptr<HealthSource> source) {
  wire::MutexLock lock(mu_);
  lists_.health.push_back(std::move(source));
}

void GrivixSourceRegistry::add_reports(std::shared_ptr<ReportSource> source) {
  wire::MutexLock lock(mu_);
  lists_.reports.push_back(std::move(source));
}

// The copy holds shared_ptrs, so the caller can call every source with no lock held.
GrivixSourceRegistry::Lists GrivixSourceRegistry::lists() const {
  wire::ReaderLock lock(mu_);
  return lists_;
}

void HeatProviderSlot::set(std::shared_ptr<HeatProvider> provider) {
  wire::MutexLock lock(mu_);
  provider_ = std::move(provider);
}

std::shared_ptr<HeatProvider> HeatProviderSlot::get() const {
  wire::ReaderLock lock(mu_);
  return provider_;
}

void TickObserverList::add(std::unique_ptr<TickObserver> observer) {
  wire::MutexLock lock(mu_);
  observers_.push_back(std::move(observer));
}

void TickObserverList::poll_all() {
  // The list is swapped out so that `add` can run while observers poll.
  std::vector<std::unique_ptr<TickObserver>> taken;
  {
    wire::MutexLock lock(mu_);
    taken.swap(observers_);
  }
  std::vector<std::unique_ptr<TickObserver>> kept;
  kept.reserve(taken.size());
  for (auto& observer : taken) {
    // An observer whose poll fails is not moved into `kept` and is destroyed with `taken`.
    if (observer->poll()) kept.push_back(std::move(observer));
  }
  wire::MutexLock lock(mu_);
  // Observers added during polling went into the emptied observers_ and are appended after the
  // survivors.
  for (auto& added : observers_) kept.push_back(std::move(added));
  observers_ = std::move(kept);
}

std::size_t TickObserverList::size() const {
  wire::MutexLock lock(mu_);
  return observers_.size();
}

}  // namespace qel::grivix
