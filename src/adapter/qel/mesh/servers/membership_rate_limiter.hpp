#pragma once
// The membership rate limiter: per peer, the failures of its control requests (refused
// subscriptions, identity proofs with a wrong node id or a bad signature) counted in a window. A
// peer that reaches the limit inside one window is blocked for the penalty: its Subscribes are
// refused as rate-limited, it obtains no identity challenges and its admission requests are
// dropped. One limiter per node, shared by every receive loop.
//
// Per peer: window start and blocked-until (monotonic instants, each optional) and a count that
// saturates at 0xFFFF. A peer's entry is made by its first strike, reset (count 0, both instants
// unset) by the first check after its block ran out, and removed by `clear` (an admitted
// Subscribe clears its sender's strikes and block).
//
// Bounded: at most `kMaxMembershipLimiterPeers` peers are tracked. A strike of a peer without an
// entry that finds the table full first drops every entry that is neither blocked nor inside its
// window; when none goes, that strike is not counted (the table stays at its bound). A walk that
// leaves the table full notes the first instant at which one of the entries it kept could go (its
// block and its window both over), and no walk runs before then: a full table of live entries
// costs a newcomer's strike no walk at all. A check that finds a block run out resets that entry
// at once, and with it the note; so does a new entry. Such a lowering made while a walk runs is
// kept: the walk's own finding never moves the note later than it.
//
// A limit of 0xFFFF switches the limiter off: checks say "not blocked" and strikes make no entry;
// a limit of 0 blocks a peer at its first strike.
//
// Thread-safe: a check and a strike each run under the write lock of the peer's shard and take no
// other lock (the full-table purge visits the shards one at a time).

#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace qel::mesh {

inline constexpr uint16_t kMembershipLimiterOff = 0xFFFF;
inline constexpr size_t kMaxMembershipLimiterPeers = 65'536;

// The limiter's options, as the node's option record gives them.
struct MembershipLimits {
  uint16_t limit = 16;                                       // failures per window that block a peer
  wire::Duration window = wire::Duration::from_secs(60);     // a peer's counting window
  wire::Duration penalty = wire::Duration::from_secs(30);    // how long a block lasts
};

class MembershipRateLimiter {
 public:
  struct Entry {
    std::optional<MonoTime> window_start;
    std::optional<MonoTime> blocked_until;
    uint16_t count = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Removes the peer's entry: its strikes and any block are forgotten.
  void clear(uint64_t peer);
  // A copy of the peer's entry.
  std::optional<Entry> entry(uint64_t peer) const { return map_.get(peer); }
  size_t size() const { return map_.size(); }
  // How many full-table walks ran.
  uint64_t purges() const { return purges_.load(std::memory_order_relaxed); }
  // Runs `hook` in every full-table walk, after the entries are visited and before what they showed
  // is noted. Set it before the limiter is shared.
  void set_walk_hook_for_testing(std::function<void()> hook) { after_walk_ = std::move(hook); }

 private:
  friend bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now);
  friend void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                                       MonoTime now);

  // Drops every entry neither blocked at `now` nor inside its window; true when any went. Notes
  // when the first entry kept could go.
  bool purge(const MembershipLimits& limits, MonoTime now);

  std::mutex admit_mu_;  // serialises new peers against the bound
  wire::ShardedMap<uint64_t, Entry> map_;
  // No entry can go before this instant (nanoseconds of the monotonic clock).
  std::atomic<int64_t> next_purge_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> purges_{0};
  std::function<void()> after_walk_;
};

// True while the peer's block lies in the future. A block that has run out resets the entry.
bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now);

// Counts one failure of the peer: a window that has run out (or never started) restarts at `now`
// with a count of 0, the count rises by one, and a count at or above the limit blocks the peer
// until now + penalty (a later strike while the count stays there moves the block out).
void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                              MonoTime now);

}  // namespace qel::mesh
