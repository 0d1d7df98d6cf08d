/*
 * Keeps a failure count and an optional deadline for each peer behind one mutex. `record_failure`
 * raises them, `blocked` compares the deadline with now, `clear` erases the peer and `prune` drops
 * stale entries.
 */
#include "src/adapter/qel/redex/peer_backoff.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qel::redex {

void PeerBackoff::record_failure(uint64_t peer, MonoTime now) {
  wire::MutexLock lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) {
    // A first failure creates the entry with a count of 1 and no deadline.
    entries_.emplace(peer, Entry{std::nullopt, 1});
    return;
  }
  Entry& e = it->second;
  if (e.failures < std::numeric_limits<uint32_t>::max()) ++e.failures;
  if (e.failures < 4) return;
  // The wait is 2^(failures − 4) seconds, capped at 30: 4 failures give 1 s, 8 give 16 s and 9
  // give 30 s. The shift cap of 20 keeps the shift small once the count saturates.
  const uint32_t shift = std::min<uint32_t>(e.failures - 4, 20);
  const auto wait = std::chrono::seconds(std::min<uint64_t>(uint64_t{1} << shift, 30));
  if (now > MonoTime::max() - wait) bug("peer backoff deadline overflows the clock");
  e.deadline = now + wait;
}

void PeerBackoff::clear(uint64_t peer) {
  wire::MutexLock lock(mu_);
  entries_.erase(peer);
}

bool PeerBackoff::blocked(uint64_t peer, MonoTime now) const {
  wire::MutexLock lock(mu_);
  auto it = entries_.find(peer);
  return it != entries_.end() && it->second.deadline && *it->second.deadline > now;
}

void PeerBackoff::prune(MonoTime now) {
  wire::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) {
    const auto& d = kv.second.deadline;
    // Only an entry with a passed deadline is pruned. An entry without one, under four failures,
    // stays until it is cleared.
    return d && now > *d && std::chrono::duration_cast<std::chrono::seconds>(now - *d).count() > 59;
  });
}

std::optional<PeerBackoff::Entry> PeerBackoff::get(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qel::redex
