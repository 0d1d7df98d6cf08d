/*
 * Implements DeliveryReplayGuard: check classifies each delivery against its (producer, interest
 * key) entry and updates that entry, and trim evicts entries once the map grows past kTrimAbove.
 */
#include "src/adapter/qel/behavior/sensing/replay_guard.hpp"


#include <algorithm>
#include <utility>

namespace qel::sensing {

const DeliveryReplayGuard::Entry* DeliveryReplayGuard::find(uint64_t producer, const Key32& interest_key) const {
  const auto it = entries_.find(Key{producer, interest_key});
  return it == entries_.end() ? nullptr : &it->second;
}

ReplayVerdict DeliveryReplayGuard::check(uint64_t producer, const Key32& interest_key, uint64_t epoch, uint64_t seq,
                                         const Key32& digest) {
  // Each check takes a new generation and stamps it on the entry, so touched orders entries by
  // their last check when trimming.
  const uint64_t g = generation_++;
  ReplayVerdict verdict = ReplayVerdict::Fresh;
  const auto [it, inserted] = entries_.try_emplace(Key{producer, interest_key});
  Entry& e = it->second;
  e.touched = g;
  if (inserted) {
    e.epoch = epoch;
    e.seq = seq;
    e.digest = digest;
  } else if (e.burned && epoch <= e.burned_epoch) {
    verdict = ReplayVerdict::BurnedEpoch;
  } else if (epoch > e.epoch) {
    e.epoch = epoch;
    e.seq = seq;
    e.digest = digest;
  } else if (epoch < e.epoch) {
    verdict = ReplayVerdict::StaleEpoch;
  } else if (seq > e.seq) {
    e.seq = seq;
    e.digest = digest;
  } else if (seq < e.seq || digest == e.digest) {
    verdict = ReplayVerdict::Repeat;
  } else {
    e.burned = true;
    e.burned_epoch = epoch;
    verdict = ReplayVerdict::Conflict;
  }
  if (entries_.size() > kTrimAbove) trim();
  return verdict;
}

void DeliveryReplayGuard::trim() {
  struct Rank {
    bool burned;
    uint64_t touched;
    const Key* key;
  };
  std::vector<Rank> ranks;
  ranks.reserve(entries_.size());
  for (const auto& [k, e] : entries_) ranks.push_back(Rank{e.burned, e.touched, &k});
  const size_t drop = entries_.size() - kTrimTo;
  auto order = [](const Rank& a, const Rank& b) { return std::pair(a.burned, a.touched) < std::pair(b.burned, b.touched); };
  // Partitions the ranks so the first drop of them are the smallest by (burned, touched): unburned
  // before burned, then least recently checked. With 8193 entries, 2049 go.
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(drop), ranks.end(), order);
  std::vector<Key> doomed;
  doomed.reserve(drop);
  // Keys are copied out before erasing because ranks point into the map's own keys.
  for (size_t i = 0; i < drop; ++i) doomed.push_back(*ranks[i].key);
  for (const Key& k : doomed) entries_.erase(k);
}

}  // namespace qel::sensing
