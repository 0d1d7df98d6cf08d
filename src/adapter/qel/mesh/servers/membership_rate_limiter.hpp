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
// Bounded: at most `kMaxMembershipLimiterPeers` peers are tracked. Entries are also kept in the
// order of the instant each could go (its block and its window both over; at once for a reset
// entry), updated by every strike, reset and removal. A strike of a peer without an entry that
// finds the table full first takes from the front of that order every entry that can go at its
// instant and stops at the first that cannot, so what it looks at is what it takes away and one
// more: its cost does not grow with the entries held, however their instants are spread. When none
// goes, that strike is not counted (the table stays at its bound). The order holds exactly one
// position an entry.
//
// A limit of 0xFFFF switches the limiter off: checks say "not blocked" and strikes make no entry;
// a limit of 0 blocks a peer at its first strike.
//
// Thread-safe: a check reads the peer's shard under its read lock. A strike, the reset of a block
// that ran out and a `clear` of a tracked peer hold the order's lock and, within it, the peer's
// shard lock, so the order never misses a change of an entry; a check that resets nothing and a
// `clear` of an untracked peer never take the order's lock.

#include "wire/src/clock.hpp"
#include "wire/src/due_order.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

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
  std::optional<Entry> entry(uint64_t peer) const;
  size_t size() const { return map_.size(); }
  // How many positions of the order newcomers at the bound have looked at, in all.
  uint64_t examined() const;
  // Positions in the order: one an entry.
  size_t positions() const;

 private:
  friend bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now);
  friend void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                                       MonoTime now);

  struct Slot {
    Entry entry;
    int64_t free_at;  // its position in the order: when it could go (nanoseconds of the monotonic clock)
  };

  bool blocked(uint64_t peer, uint16_t limit, MonoTime now);
  // Resets the peer's entry when its block has run out at `now`; true while it is still blocked.
  bool reset_run_out(uint64_t peer, MonoTime now);
  void strike(uint64_t peer, const MembershipLimits& limits, MonoTime now);

  wire::ShardedMap<uint64_t, Slot> map_;
  mutable wire::Mutex order_mu_;
  wire::DueOrder<uint64_t> order_ QEL_GUARDED_BY(order_mu_);  // by free_at
};

// True while the peer's block lies in the future. A block that has run out resets the entry.
bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now);

// Counts one failure of the peer: a window that has run out (or never started) restarts at `now`
// with a count of 0, the count rises by one, and a count at or above the limit blocks the peer
// until now + penalty (a later strike while the count stays there moves the block out).
void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                              MonoTime now);

}  // namespace qel::mesh
