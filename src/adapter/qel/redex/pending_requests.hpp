#pragma once
// The sync requests a follower has sent and not yet seen answered: (peer, request id) → the
// instant it was sent, at most `capacity` of them, least recently used evicted first. An answer
// counts only if its request is here and was sent less than 30 whole seconds ago; taking it
// removes it, so a duplicate answer finds nothing. Thread-safe (one mutex).

#include "src/adapter/qel/redex/lru_map.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qel::redex {

class PendingRequests {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static constexpr int64_t kAnswerWindowSecs = 30;

  explicit PendingRequests(std::size_t capacity = kDefaultCapacity) : sent_(capacity) {}

  // Inserts, or refreshes an existing key's instant and recency.
  void insert(uint64_t peer, uint64_t request_id, MonoTime sent);
  // Removes the entry and says whether it was there and sent less than 30 s before `now` (an
  // instant after `now` counts as no time at all).
  bool take_fresh(uint64_t peer, uint64_t request_id, MonoTime now);
  // Removes every entry of `peer`.
  void forget_peer(uint64_t peer);

  std::size_t size() const;
  bool contains(uint64_t peer, uint64_t request_id) const;

 private:
  mutable wire::Mutex mu_;
  LruMap<std::pair<uint64_t, uint64_t>, MonoTime> sent_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::redex
