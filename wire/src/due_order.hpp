#pragma once
// Keys in the order of the instant each may go (nanoseconds of the monotonic clock), one position a
// key: what a table at its bound takes from to make room, looking at what has come due and one
// more, however the instants of the others are spread.
//
// Not thread-safe: its owner holds one lock across every change of a key's instant and the move
// that follows it, so the order never misses a change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace qel::wire {

template <typename Key>
class DueOrder {
 public:
  // Moves `key` from instant `was` (absent: it had no position) to `at` (absent: it leaves).
  void move(const Key& key, std::optional<int64_t> was, std::optional<int64_t> at) {
    if (was == at) return;
    if (was) order_.erase({*was, key});
    if (at) order_.insert({*at, key});
  }

  // Calls `take(key)` for every key due at `now`, from the front, and drops its position; stops at
  // the first key not due.
  template <typename Take>
  void take_due(int64_t now, Take&& take) {
    while (!order_.empty()) {
      ++examined_;
      const auto front = order_.begin();
      if (front->first > now) return;
      take(front->second);
      order_.erase(front);
    }
  }

  // Positions `take_due` looked at, in all.
  uint64_t examined() const { return examined_; }
  size_t size() const { return order_.size(); }

 private:
  std::set<std::pair<int64_t, Key>> order_;
  uint64_t examined_ = 0;
};

}  // namespace qel::wire
