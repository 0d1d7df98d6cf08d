#pragma once
// The connect scheduler's state per peer: when the next dial may start, how many dials failed in a
// row, what the latest failed one dialled, whether the peer is settled (reached directly: left
// alone), whether a connect task for it runs, and whether a redial of the way back reached it and
// waits to hear it. A missing entry reads as due now, no failures, neither settled nor in flight;
// entries are made on first use and removed when their peer is torn down (`remove`). The table
// holds at most its capacity (65,536 by default; concurrent first uses may pass it by one per
// shard): a first use beyond it makes no entry (counted in `refused`), so `claim` fails and the
// other changes do nothing for that peer until room is made.
//
// Waits are shortened by a jitter of up to 25 % that is a pure function of the two node ids (and
// the failure count), so each end of a pair backs off by its own amount and a test can reproduce
// every value:
//   - failure backoff: 2^(min(f, 5) + 1) s for the f-th failure in a row (4, 8, 16, 32, 64, 64 ...);
//   - cooldown: the given base (30 s or 300 s after an unfavourable NAT pair).
// A redial of the way back that reached its peer counts as an attempt in the row as well (its
// session may be one the peer does not hold): the next one waits the given grace, or the backoff of
// the attempts before it when that is longer, so redials that never make a session both ends hear
// back off as failures do, one step behind.
// The row starts afresh only on something new: the peer heard on its session once a redial reached
// it, or once the scheduler found it cut off (it came back: a later loss of it starts from the first
// step); another key or address announced than the latest failure dialled (`forgive`); this node
// back from a pause past the dead mark (`forgive_all`); its NAT class changed (`reset_all`); the
// peer torn down (`remove`). Never because the peer is merely heard: one heard all along on a
// session the scheduler dials it past (a relayed one) backs off from those dials to one a minute.
//
// Thread-safety: a sharded map; every change of an entry is one step under its shard's write lock.
// Time is read from the given clock (monotonic), which must outlive the table.

#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::mesh {

// Where and with which Noise key a dial went.
struct DialTarget {
  std::array<uint8_t, 32> key{};
  wire::PeerAddr addr;
  friend bool operator==(const DialTarget&, const DialTarget&) = default;
};

struct ReconnectEntry {
  MonoTime next_attempt{};
  uint32_t failures = 0;  // saturates at 2^32 - 1
  bool settled = false;
  bool in_flight = false;
  // What the latest failure dialled; none when it had nothing to dial (no address, no key).
  std::optional<DialTarget> dialled;
  // The latest attempt was a redial of the way back that reached the peer, whose session the node
  // has not heard since.
  bool reached = false;
  // The scheduler found the peer cut off since it was last heard on its session.
  bool cut_off = false;
};

// The SplitMix64 output function.
uint64_t splitmix64_mix(uint64_t z) noexcept;
// The wait after the `failures`-th failure in a row (at least 1) of `peer` as seen by `own`.
Nanos failure_backoff(uint64_t own, uint64_t peer, uint32_t failures) noexcept;
// `base` less a jitter of up to a quarter of it, for `peer` as seen by `own`.
Nanos jittered_cooldown(uint64_t own, uint64_t peer, Nanos base) noexcept;

class ReconnectTable {
 public:
  static constexpr size_t kDefaultCapacity = 65'536;

  explicit ReconnectTable(const Clock& clock, size_t capacity = kDefaultCapacity)
      : clock_(&clock), capacity_(capacity) {}
  ReconnectTable(const ReconnectTable&) = delete;
  ReconnectTable& operator=(const ReconnectTable&) = delete;

  std::optional<ReconnectEntry> get(uint64_t peer) const { return map_.get(peer); }
  // No entry, or neither settled nor in flight and its next attempt reached.
  bool due(uint64_t peer) const;
  // Creates the entry when missing; when it is due, marks it in flight and returns true.
  bool claim(uint64_t peer);
  // Clears the in-flight mark (when the peer has an entry).
  void release(uint64_t peer);
  void mark_settled(uint64_t peer);
  // Next attempt in `wait` from now; nothing else changes.
  void set_cooldown(uint64_t peer, Nanos wait);
  // One more failure in a row, of a dial of `dialled` (none: nothing could be dialled); the next
  // attempt waits `failure_backoff`.
  void record_failure(uint64_t own, uint64_t peer, std::optional<DialTarget> dialled = std::nullopt);
  // A redial of the way back, of `dialled`, reached the peer: one more attempt in the row, not
  // settled, and the next attempt waits `grace` (the time in which the peer must be heard on the
  // pair's session), or the backoff of the failures before it when that is longer.
  void record_reached(uint64_t own, uint64_t peer, const DialTarget& dialled, Nanos grace);
  // The scheduler finds the peer cut off (the way back: no session, or one it does not hear; a node
  // known from its announcement that has no session; or a peer held dead that announced since):
  // heard on its session again later, it came back (`settle_heard`).
  void note_cut_off(uint64_t peer);
  // The peer is heard on its session. When that is new (it was found cut off since it was last
  // heard, or a redial reached it) the attempts before it count no more (no failures in a row, due
  // now), and an entry waiting on a redial that reached it settles; otherwise nothing changes, so a
  // peer heard all along keeps the row of the dials that failed meanwhile. Whether anything changed.
  bool settle_heard(uint64_t peer);
  // No failures in a row, due now (the failures were dials of a key or an address the peer no
  // longer announces); nothing changes for an entry that is missing, settled or in flight.
  void forgive(uint64_t peer);
  // The same for the connect task that holds the peer's claim (in flight), which dials again at
  // once: no failures in a row.
  void forgive_claimed(uint64_t peer);
  // Every entry back to no failures, not settled, due now (the node's NAT class changed).
  void reset_all();
  // Every entry not in flight back to no failures, due now, settled or not as it was (the node
  // itself was away past the dead mark: what its dials before met says nothing of now).
  void forgive_all();
  bool in_flight(uint64_t peer) const;
  // Forgets the peer's entry.
  void remove(uint64_t peer);
  size_t size() const { return map_.size(); }
  // First uses that found the table full.
  uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  template <typename F>
  void change(uint64_t peer, F&& f);

  const Clock* clock_;
  const size_t capacity_;
  wire::ShardedMap<uint64_t, ReconnectEntry> map_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace qel::mesh
