/*
 * Keeps a stream's send credit without locks and its mode bookkeeping under the mode lock.
 * Reservations take credit up front (`try_reserve`) or charge it as debt (`charge_credit`), and
 * both add to bytes sent. Acknowledgements (grants, or the mode's settled bytes) raise the
 * acknowledged total and turn the newly covered bytes into repaid debt first, then into available
 * credit. Give-backs undo a reservation's credit and its bytes sent. Every shared counter is
 * changed through a compare-exchange loop, so concurrent callers never lose one another's updates.
 */
#include "wire/src/reliability/stream_entry.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/saturating.hpp"

#include <algorithm>
#include <limits>

namespace qel::wire {

// `reliable_from_` holds -1 for "absent", which `signed_slot` reads back as nullopt. The weight is
// raised to at least 1, and credit starts full at the window.
StreamEntry::StreamEntry(uint64_t id, uint64_t generation, const StreamSettings& settings, uint64_t now_ns,
                         std::unique_ptr<ReliabilityMode> mode)
    : id_(id),
      mode_(std::move(mode)),
      last_activity_(now_ns),
      reliable_from_(settings.reliable ? 0 : -1),
      receive_window_(settings.receive_window),
      receive_accounting_(settings.receive_accounting),
      generation_(generation),
      credit_window_(settings.credit_window),
      credit_available_(settings.credit_window),
      reliable_(settings.reliable ? 1 : 0),
      weight_(std::max<uint8_t>(settings.weight, 1)) {}

// The loop takes all the cost it can. For example, with 100 available and a cost of 250, it takes
// 100, leaves 0 available and adds 150 to the debt; bytes sent still grow by the full 250.
void StreamEntry::charge_credit(uint64_t cost) {
  if (credit_window_ == 0) return;
  uint32_t available = credit_available_.load(std::memory_order_acquire);
  uint32_t taken = 0;
  do {
    taken = static_cast<uint32_t>(std::min<uint64_t>(cost, available));
  } while (!credit_available_.compare_exchange_weak(available, available - taken, std::memory_order_acq_rel,
                                                    std::memory_order_acquire));
  if (cost > taken) credit_debt_.fetch_add(cost - taken, std::memory_order_acq_rel);
  bytes_sent_.fetch_add(cost, std::memory_order_acq_rel);
}

bool StreamEntry::apply_credit_grant(uint64_t consumed, uint64_t settled) {
  grants_received_.fetch_add(1, std::memory_order_relaxed);
  // The larger of the two figures is used, since each covers only bytes the peer took or this end
  // gave up.
  return acknowledge(std::max(consumed, settled));
}

bool StreamEntry::acknowledge_settled(uint64_t settled) { return acknowledge(settled); }

// Covered bytes are clamped to bytes sent, and the acknowledged total only ever rises. On a failed
// exchange `previous` is reloaded and the loop checks again. For example, with previous 1000,
// covered 1600 and debt 200, newly is 600, the debt drops to 0 and 400 returns to credit, capped
// at the window.
bool StreamEntry::acknowledge(uint64_t covered) {
  if (credit_window_ == 0) return false;
  const uint64_t x = std::min(bytes_sent_.load(std::memory_order_acquire), covered);
  uint64_t previous = bytes_acknowledged_.load(std::memory_order_acquire);
  while (x > previous) {
    if (!bytes_acknowledged_.compare_exchange_weak(previous, x, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
      continue;
    }
    const uint64_t newly = x - previous;
    uint64_t debt = credit_debt_.load(std::memory_order_acquire);
    while (!credit_debt_.compare_exchange_weak(debt, debt - std::min(debt, newly), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
    }
    // Returns false when the newly covered bytes only paid off debt.
    if (newly <= debt) return false;
    const uint64_t back = std::min<uint64_t>(newly - debt, std::numeric_limits<uint32_t>::max());
    uint32_t available = credit_available_.load(std::memory_order_acquire);
    uint32_t next = 0;
    do {
      next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{available} + back, credit_window_));
    } while (!credit_available_.compare_exchange_weak(available, next, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
    return true;
  }
  return false;
}

bool StreamEntry::record_sent(SentPacket packet) {
  wire::MutexLock lock(mode_lock_);
  const uint64_t settled = mode_->settled_bytes();
  mode_->on_send(std::move(packet));
  // Credit moves only if `on_send` settled something at once, for example a packet already
  // acknowledged or below the give-up floor.
  if (mode_->settled_bytes() == settled) return false;
  return acknowledge(mode_->settled_bytes());
}

std::vector<SentPacket> StreamEntry::collect_due(bool peer_dead, bool flag_start) {
  wire::MutexLock lock(mode_lock_);
  const uint64_t given_up = mode_->given_up_packets();
  std::vector<SentPacket> due = mode_->collect_due(peer_dead);
  // The restart runs only when this pass gave packets up.
  if (mode_->given_up_packets() == given_up) return due;
  // One number never used: a reservation that took the one before it did so before the give-up,
  // and one given back cannot hand it out again (its number, one below, cannot come back).
  const uint64_t point = next_sequence_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Wraparound to 0 means the counter passed the top of the u64 range.
  if (point == 0) bug("stream {} sequence overflowed u64", id_);
  mode_->give_up_below(point);
  restart_point_.store(point, std::memory_order_release);
  if (flag_start) reliable_start_.store(static_cast<int64_t>(point), std::memory_order_release);
  // The bytes given up come back now: the peer never counts what did not arrive.
  (void)acknowledge(mode_->settled_bytes());
  return due;
}

// The wait between tells is 100 ms shifted left by (tells − 1), capped at 2 s: 100, 200, 400, 800,
// 1600 ms, then 2 s from the sixth tell on. Passing `first` treats the count as 0, so it tells at
// once and the count restarts at 1.
bool StreamEntry::restart_tell_due(MonoTime now, bool first) {
  constexpr Nanos kFirstAgain = std::chrono::milliseconds(100);
  constexpr Nanos kMostApart = std::chrono::seconds(2);
  const int64_t at = now.time_since_epoch().count();
  const uint32_t tells = first ? 0 : restart_tells_.load(std::memory_order_acquire);
  if (tells != 0) {
    const int64_t wait = std::min<int64_t>(kFirstAgain.count() << std::min<uint32_t>(tells - 1, 8), kMostApart.count());
    if (at - restart_told_at_.load(std::memory_order_acquire) < wait) return false;
  }
  restart_tells_.store(tells + 1, std::memory_order_release);
  restart_told_at_.store(at, std::memory_order_release);
  return true;
}

// Only raises the value; the loop ends once `sequence` is no longer above the stored one.
void StreamEntry::raise_highest_received(uint64_t sequence) {
  uint64_t seen = highest_received_.load(std::memory_order_acquire);
  while (sequence > seen &&
         !highest_received_.compare_exchange_weak(seen, sequence, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// Saturates, so the total sticks at the u64 maximum instead of wrapping.
uint64_t StreamEntry::add_consumed(uint64_t bytes) {
  uint64_t total = bytes_consumed_.load(std::memory_order_acquire);
  uint64_t next = 0;
  do {
    next = saturating_add(total, bytes);
  } while (!bytes_consumed_.compare_exchange_weak(total, next, std::memory_order_acq_rel, std::memory_order_acquire));
  return next;
}

// When credit is short, the call returns ungranted without taking any sequence numbers and counts
// a stall. Credit is taken before numbers, so a refusal leaves the counter untouched.
StreamEntry::Reserved StreamEntry::try_reserve(uint32_t bytes, uint64_t count, bool reliable, uint64_t now_ns) {
  Reserved r;
  if (credit_window_ != 0) {
    uint32_t available = credit_available_.load(std::memory_order_acquire);
    do {
      if (available < bytes) {
        credit_stalls_.fetch_add(1, std::memory_order_relaxed);
        return r;
      }
    } while (!credit_available_.compare_exchange_weak(available, available - bytes, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
    bytes_sent_.fetch_add(bytes, std::memory_order_acq_rel);
  }
  last_activity_.store(now_ns, std::memory_order_release);
  r.first = next_sequence_.fetch_add(count, std::memory_order_acq_rel);
  // Checks that first + count would not wrap.
  if (r.first > std::numeric_limits<uint64_t>::max() - count) bug("stream {} sequence overflowed u64", id_);
  // Only the first reliable reservation wins the -1 slot, so `r.start` is true for exactly one of
  // them, until `collect_due` stores a restart point.
  if (reliable) {
    int64_t unclaimed = -1;
    r.start = reliable_start_.compare_exchange_strong(unclaimed, static_cast<int64_t>(r.first),
                                                      std::memory_order_acq_rel);
  }
  r.granted = true;
  return r;
}

uint64_t StreamEntry::take_sequence(uint64_t now_ns) {
  last_activity_.store(now_ns, std::memory_order_release);
  const uint64_t sequence = next_sequence_.fetch_add(1, std::memory_order_acq_rel);
  // Handing out the maximum would leave the next counter value wrapped to 0.
  if (sequence == std::numeric_limits<uint64_t>::max()) bug("stream {} sequence overflowed u64", id_);
  return sequence;
}

// Returns the credit, then moves the counter back only if it still reads first_sequence + 1, so
// numbers taken by a later reservation stay taken.
void StreamEntry::give_back(uint32_t bytes, uint64_t first_sequence) {
  give_back_credit(bytes);
  // Only the sole sequence of the latest reservation can be handed out again.
  uint64_t expected = first_sequence + 1;
  (void)next_sequence_.compare_exchange_strong(expected, first_sequence, std::memory_order_acq_rel);
}

// For example, with debt 300 and 500 bytes returned, the debt drops to 0 and 200 go back to
// credit. Bytes sent fall by the full 500, never below 0.
void StreamEntry::give_back_credit(uint32_t bytes) {
  if (credit_window_ == 0 || bytes == 0) return;
  // Debt first.
  uint64_t debt = credit_debt_.load(std::memory_order_acquire);
  uint64_t repaid = 0;
  do {
    repaid = std::min<uint64_t>(bytes, debt);
  } while (!credit_debt_.compare_exchange_weak(debt, debt - repaid, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
  // The rest back to credit, saturating at the top of the u32 range.
  const uint64_t rest = bytes - repaid;
  if (rest > 0) {
    uint32_t available = credit_available_.load(std::memory_order_acquire);
    uint32_t next = 0;
    do {
      next = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{available} + rest, std::numeric_limits<uint32_t>::max()));
    } while (!credit_available_.compare_exchange_weak(available, next, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
  }
  uint64_t sent = bytes_sent_.load(std::memory_order_acquire);
  while (!bytes_sent_.compare_exchange_weak(sent, sent - std::min<uint64_t>(sent, bytes), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
  }
}

}  // namespace qel::wire
