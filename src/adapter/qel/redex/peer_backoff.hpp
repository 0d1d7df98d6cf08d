#pragma once
// How long a follower waits before asking a peer again after batches that brought no progress:
// the first three failures set no deadline, the fourth 1 s, then 2, 4, 8, 16 and 30 s for every
// later one. Entries whose deadline lies more than 59 whole seconds in the past are pruned.
// Thread-safe (one mutex).

#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qel::redex {

class PeerBackoff {
 public:
  struct Entry {
    std::optional<MonoTime> deadline;
    uint32_t failures = 0;
  };

  void record_failure(uint64_t peer, MonoTime now);
  void clear(uint64_t peer);
  // Whether `peer` has a deadline after `now`.
  bool blocked(uint64_t peer, MonoTime now) const;
  // Removes every entry whose deadline passed more than 59 whole seconds before `now`.
  void prune(MonoTime now);

  std::optional<Entry> get(uint64_t peer) const;

 private:
  mutable wire::Mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::redex
