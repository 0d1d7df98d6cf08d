/*
 * Each method holds the mutex for its whole body, and an entry counts as expired from the instant
 * now reaches its deadline.
 */
#include "src/adapter/qel/behavior/sensing/expected_producers.hpp"

#include "wire/src/mutex.hpp"

namespace qel::sensing {

std::optional<ProducerExpectation> ExpectedProducers::live(const std::string& name, const Key32& interest_key,
                                                           MonoTime now) const {
  wire::MutexLock lock(mu_);
  const auto it = entries_.find({name, interest_key});
  // Expired entries stay in the map until a removal; lookups hide them by comparing with now.
  if (it == entries_.end() || now >= it->second.deadline) return std::nullopt;
  return it->second;
}

void ExpectedProducers::insert(const std::string& name, const Key32& interest_key, ProducerExpectation expectation) {
  wire::MutexLock lock(mu_);
  // A second insert for the same stream replaces the expectation, including its deadline, even
  // with an earlier one.
  entries_.insert_or_assign({name, interest_key}, expectation);
}

size_t ExpectedProducers::remove_expired(MonoTime now) {
  wire::MutexLock lock(mu_);
  return std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.deadline; });
}

std::vector<std::pair<std::string, Key32>> ExpectedProducers::sweep(MonoTime now) {
  wire::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.deadline; });
  std::vector<std::pair<std::string, Key32>> live;
  live.reserve(entries_.size());
  // Only the keys are listed; the expectations stay in the map.
  for (const auto& [stream, expectation] : entries_) live.push_back(stream);
  return live;
}

}  // namespace qel::sensing
