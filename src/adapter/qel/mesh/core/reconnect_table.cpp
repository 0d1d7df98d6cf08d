/*
 * Keeps per-peer reconnect state: whether a dial is claimed, when the next attempt is due, the
 * failure count and last target, and whether the peer was reached, cut off or settled. Delays come
 * from a deterministic jitter: the two node ids and the failure count are mixed into a 24-bit draw
 * that shortens a base delay by up to a quarter. Calls that may create an entry go through
 * `change`, which caps the table at `capacity_`; a dial is bracketed by `claim` and `release`.
 */
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace qel::mesh {

namespace {

constexpr uint64_t kGolden = 0x9E37'79B9'7F4A'7C15ull;
constexpr uint64_t kFailureSalt = 0x2545'F491'4F6C'DD1Dull;
constexpr unsigned kJitterBits = 24;

// The top 24 bits of the mixed seed.
uint64_t jitter_draw(uint64_t seed) noexcept { return splitmix64_mix(seed + kGolden) >> (64 - kJitterBits); }

uint64_t pair_seed(uint64_t own, uint64_t peer) noexcept { return own ^ std::rotl(peer, 32); }

// `quarter` x r / 2^24 without overflow.
uint64_t scaled(uint64_t quarter, uint64_t r) noexcept {
  // r is below 2^24, so the result is below `quarter`. The 128-bit product keeps `quarter` x r
  // from overflowing when `quarter` is large, as with a long base in `jittered_cooldown`.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(quarter) * r) >> kJitterBits);
}

}  // namespace

uint64_t splitmix64_mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
  return z ^ (z >> 31);
}

// The base is 2^(min(failures,5)+1) s, less up to a quarter of it. At failures 1 the wait is more
// than 3 s and at most 4 s; at 5 or more it is more than 48 s and at most 64 s. Mixing the count
// into the seed gives each step its own draw.
Nanos failure_backoff(uint64_t own, uint64_t peer, uint32_t failures) noexcept {
  const unsigned shift = std::min<uint32_t>(failures, 5) + 1;
  const uint64_t base_ns = (uint64_t{1'000'000'000} << shift);
  const uint64_t quarter_ns = uint64_t{250'000'000} << shift;
  const uint64_t r = jitter_draw(pair_seed(own, peer) ^ (uint64_t{failures} * kFailureSalt));
  return Nanos(static_cast<int64_t>(base_ns - scaled(quarter_ns, r)));
}

Nanos jittered_cooldown(uint64_t own, uint64_t peer, Nanos base) noexcept {
  // A negative base counts as zero. The result is above three quarters of the base and at most the
  // base: 20 s gives more than 15 s.
  const uint64_t base_ns = static_cast<uint64_t>(std::max<int64_t>(base.count(), 0));
  const uint64_t r = jitter_draw(pair_seed(own, peer));
  return Nanos(static_cast<int64_t>(base_ns - scaled(base_ns / 4, r)));
}

template <typename F>
void ReconnectTable::change(uint64_t peer, F&& f) {
  const MonoTime now = clock_->now();
  map_.update(peer, [&](ReconnectEntry* e, std::optional<ReconnectEntry>& insert) {
    if (!e) {
      // A peer without an entry gets one due now, but only while the table holds fewer than
      // `capacity_` entries. Past that, the refusal is counted and `f` does not run, so the call
      // changes nothing for that peer.
      if (map_.size() >= capacity_) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      e = &insert.emplace(ReconnectEntry{.next_attempt = now});
    }
    f(*e, now);
    return 0;
  });
}

bool ReconnectTable::due(uint64_t peer) const {
  const MonoTime now = clock_->now();
  bool out = true;
  // A peer without an entry counts as due, which matches `change` giving a new entry a due time of
  // now.
  map_.with_read(peer, [&](const ReconnectEntry& e) { out = !e.settled && !e.in_flight && now >= e.next_attempt; });
  return out;
}

bool ReconnectTable::claim(uint64_t peer) {
  bool claimed = false;
  change(peer, [&](ReconnectEntry& e, MonoTime now) {
    // A claim fails for a settled entry, for one already in flight, for one not yet due, and for a
    // new peer the table refused. A successful claim holds the entry in flight until `release`.
    if (e.settled || e.in_flight || now < e.next_attempt) return;
    e.in_flight = true;
    claimed = true;
  });
  return claimed;
}

void ReconnectTable::release(uint64_t peer) {
  // Goes to the map directly instead of through `change`, so releasing an unknown peer creates no
  // entry.
  map_.update(peer, [](ReconnectEntry* e, std::optional<ReconnectEntry>&) {
    if (e) e->in_flight = false;
    return 0;
  });
}

void ReconnectTable::mark_settled(uint64_t peer) {
  change(peer, [](ReconnectEntry& e, MonoTime) { e.settled = true; });
}

void ReconnectTable::set_cooldown(uint64_t peer, Nanos wait) {
  change(peer, [&](ReconnectEntry& e, MonoTime now) { e.next_attempt = now + wait; });
}

void ReconnectTable::record_failure(uint64_t own, uint64_t peer, std::optional<DialTarget> dialled) {
  change(peer, [&](ReconnectEntry& e, MonoTime now) {
    if (e.failures != std::numeric_limits<uint32_t>::max()) ++e.failures;
    e.next_attempt = now + failure_backoff(own, peer, e.failures);
    e.dialled = std::move(dialled);
    e.reached = false;
  });
}

void ReconnectTable::record_reached(uint64_t own, uint64_t peer, const DialTarget& dialled, Nanos grace) {
  change(peer, [&](ReconnectEntry& e, MonoTime now) {
    // The wait is the longer of `grace` and the backoff for the failure count before this call
    // raises it. With 2 failures and a 1 s grace, the wait is more than 6 s and at most 8 s.
    const Nanos before = e.failures == 0 ? Nanos(0) : failure_backoff(own, peer, e.failures);
    if (e.failures != std::numeric_limits<uint32_t>::max()) ++e.failures;
    e.next_attempt = now + std::max(grace, before);
    e.dialled = dialled;
    e.settled = false;
    e.reached = true;
  });
}

void ReconnectTable::note_cut_off(uint64_t peer) {
  change(peer, [](ReconnectEntry& e, MonoTime) { e.cut_off = true; });
}

bool ReconnectTable::settle_heard(uint64_t peer) {
  const MonoTime now = clock_->now();
  bool changed = false;
  map_.update(peer, [&](ReconnectEntry* e, std::optional<ReconnectEntry>&) {
    // Only a reached or cut-off entry changes. A reached one becomes settled; a cut-off-only one
    // does not. Both lose their failures and target, and become due now unless they were already
    // due earlier.
    if (!e || (!e->reached && !e->cut_off)) return 0;
    if (e->reached) e->settled = true;
    e->failures = 0;
    e->reached = false;
    e->cut_off = false;
    e->dialled.reset();
    e->next_attempt = std::min(e->next_attempt, now);
    changed = true;
    return 0;
  });
  return changed;
}

void ReconnectTable::forgive_all() {
  const MonoTime now = clock_->now();
  map_.for_each_shard_write([&](auto& map) {
    for (auto& [key, e] : map) {
      if (e.in_flight) continue;
      e.failures = 0;
      e.dialled.reset();
      e.reached = false;
      e.next_attempt = std::min(e.next_attempt, now);
    }
  });
}

void ReconnectTable::forgive(uint64_t peer) {
  const MonoTime now = clock_->now();
  map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end() || it->second.settled || it->second.in_flight) return;
    it->second.failures = 0;
    it->second.dialled.reset();
    it->second.next_attempt = now;
  });
}

void ReconnectTable::forgive_claimed(uint64_t peer) {
  map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end() || !it->second.in_flight) return;
    it->second.failures = 0;
    it->second.dialled.reset();
  });
}

void ReconnectTable::reset_all() {
  const MonoTime now = clock_->now();
  map_.for_each_shard_write([&](auto& map) {
    // Clears `settled` and makes every entry due now, including entries in flight, whose claim is
    // kept.
    for (auto& [key, e] : map) {
      e.failures = 0;
      e.dialled.reset();
      e.reached = false;
      e.settled = false;
      e.next_attempt = now;
    }
  });
}

void ReconnectTable::remove(uint64_t peer) {
  map_.with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
}

bool ReconnectTable::in_flight(uint64_t peer) const {
  bool out = false;
  map_.with_read(peer, [&](const ReconnectEntry& e) { out = e.in_flight; });
  return out;
}

}  // namespace qel::mesh
