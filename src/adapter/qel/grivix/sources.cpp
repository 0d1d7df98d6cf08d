#include "src/adapter/qel/grivix/sources.hpp"

namespace qel::grivix {

void GrivixSourceRegistry::add_rtt(std::shared_ptr<RttSource> source) {
  std::unique_lock lock(mu_);
  lists_.rtt.push_back(std::move(source));
}

void GrivixSourceRegistry::add_health(std::shared_ptr<HealthSource> source) {
  std::unique_lock lock(mu_);
  lists_.health.push_back(std::move(source));
}

void GrivixSourceRegistry::add_reports(std::shared_ptr<ReportSource> source) {
  std::unique_lock lock(mu_);
  lists_.reports.push_back(std::move(source));
}

GrivixSourceRegistry::Lists GrivixSourceRegistry::lists() const {
  std::shared_lock lock(mu_);
  return lists_;
}

void HeatProviderSlot::set(std::shared_ptr<HeatProvider> provider) {
  std::unique_lock lock(mu_);
  provider_ = std::move(provider);
}

std::shared_ptr<HeatProvider> HeatProviderSlot::get() const {
  std::shared_lock lock(mu_);
  return provider_;
}

void TickObserverList::add(std::unique_ptr<TickObserver> observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

void TickObserverList::poll_all() {
  std::vector<std::unique_ptr<TickObserver>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(observers_);
  }
  std::vector<std::unique_ptr<TickObserver>> kept;
  kept.reserve(taken.size());
  for (auto& observer : taken) {
    if (observer->poll()) kept.push_back(std::move(observer));
  }
  std::lock_guard lock(mu_);
  for (auto& added : observers_) kept.push_back(std::move(added));
  observers_ = std::move(kept);
}

std::size_t TickObserverList::size() const {
  std::lock_guard lock(mu_);
  return observers_.size();
}

}  // namespace qel::grivix
