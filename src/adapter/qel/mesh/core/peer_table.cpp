/*
 * Tracks per-peer liveness. `touch` and `note_session` record traffic and sessions,
 * `sweep_liveness` counts missed liveness intervals to move peers from alive to suspect to dead,
 * and `report_lost` with `hold_report` coordinate losses the node reports itself, so the down hook
 * fires once per session. Entries live in a sharded map and are changed under their shard's lock.
 * Up and down events are gathered inside the lock and their hooks run after it is released. Each
 * death and each revival draws a new incarnation number from a shared counter.
 */
#include "src/adapter/qel/mesh/core/peer_table.hpp"

#include "wire/src/bug.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qel::mesh {

// Keeps the last three gaps between heard times, newest in gaps[0]. An out-of-order time counts as
// a zero gap and never moves `last` back. The first call only sets `last`, so `held` counts gaps,
// capped at 3. Heard at 10, 30 and 35 gives gaps 5 and 20 with held 2.
void HeartbeatPace::heard(MonoTime at) noexcept {
  if (last) {
    gaps[2] = gaps[1];
    gaps[1] = gaps[0];
    gaps[0] = at > *last ? at - *last : Nanos{0};
    if (held < gaps.size()) ++held;
  }
  if (!last || at > *last) last = at;
}

// With three gaps this is their median, max(min(a,b), min(max(a,b),c)): gaps 5, 20 and 12 give
// max(5, min(20,12)) = 12. With two gaps it is the smaller one.
std::optional<Nanos> HeartbeatPace::interval() const noexcept {
  switch (held) {
    case 0: return std::nullopt;
    case 1: return gaps[0];
    case 2: return std::min(gaps[0], gaps[1]);
    default: return std::max(std::min(gaps[0], gaps[1]), std::min(std::max(gaps[0], gaps[1]), gaps[2]));
  }
}

PeerTable::PeerTable(PeerTableSettings settings, const Clock& clock, PeerHook on_peer_down, PeerHook on_peer_up)
    : settings_(settings),
      clock_(&clock),
      on_peer_down_(std::move(on_peer_down)),
      on_peer_up_(std::move(on_peer_up)),
      created_at_(clock.now()),
      last_sweep_(created_at_) {}

uint64_t PeerTable::take_incarnation() noexcept {
  const uint64_t v = next_incarnation_.fetch_add(1, std::memory_order_relaxed);
  // bug() is called at the maximum instead of letting the counter wrap and hand out a number
  // again.
  if (v == std::numeric_limits<uint64_t>::max()) bug("peer incarnation counter overflowed u64");
  return v;
}

void PeerTable::touch(uint64_t n, const PeerAddr& source, uint64_t session_id, Nanos ago) {
  // `ago` backdates the arrival; a negative value is clamped to zero, so an arrival never lies in
  // the future.
  const MonoTime arrived = clock_->now() - std::max(ago, Nanos{0});
  std::optional<PeerEvent> revived;
  const bool added = peers_.update(n, [&](PeerEntry* e, std::optional<PeerEntry>& insert) {
    if (e == nullptr) {
      insert.emplace(PeerEntry{arrived, arrived, 1, session_id, 0, source, 0, PeerState::Alive});
      insert->pace.heard(arrived);
      return true;
    }
    const PeerState old = e->state;
    // The max keeps last_seen from moving back when a backdated packet arrives after a newer one.
    const MonoTime at = std::max(arrived, e->last_seen);
    e->last_seen = at;
    e->heartbeats += 1;
    e->pace.heard(at);
    e->address = source;
    e->missed = 0;
    e->state = PeerState::Alive;
    // A session id of 0 leaves the known session unchanged.
    if (session_id != 0) e->session_id = session_id;
    // Only a dead peer revives. It gets a fresh incarnation and cleared report marks, and its up
    // event fires once update has returned.
    if (old == PeerState::Dead) {
      revived_.fetch_add(1, std::memory_order_relaxed);
      e->incarnation = take_incarnation();
      e->reported_session = 0;  // a new life: its next loss is a new departure
      e->taken_session = 0;
      revived.emplace(PeerEvent{n, e->session_id, e->incarnation, source, PeerEvent::Kind::Up});
    }
    return false;
  });
  if (added) added_.fetch_add(1, std::memory_order_relaxed);
  if (revived && on_peer_up_) on_peer_up_(*revived);
}

void PeerTable::note_session(uint64_t n, const PeerAddr& source, uint64_t session_id) {
  const MonoTime now = clock_->now();
  const bool added = peers_.update(n, [&](PeerEntry* e, std::optional<PeerEntry>& insert) {
    if (e != nullptr) {
      // The entry names the peer's current session, whatever it was last heard on.
      e->session_id = session_id;
      e->address = source;
      const uint32_t missed = missed_intervals(now, e->last_seen);
      // With interval 1s and dead_after 3, a peer silent for 3.5s but not yet swept gives missed
      // 3. It is reset to a fresh alive entry, so the next sweep does not declare dead a peer that
      // just made a session.
      if (e->state != PeerState::Dead && missed > 0 && missed >= settings_.dead_after) {
        // Unswept past the dead mark: the node was away, and the peer just made a session.
        e->last_seen = now;
        e->first_seen = now;
        e->heartbeats = 0;
        e->missed = 0;
        e->state = PeerState::Alive;
        e->reported_session = 0;
        e->taken_session = 0;
      }
      return false;
    }
    // A peer first known through its session starts with zero heartbeats.
    insert.emplace(PeerEntry{now, now, 0, session_id, 0, source, 0, PeerState::Alive});
    return true;
  });
  if (added) added_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<PeerEntry> PeerTable::get(uint64_t n) const { return peers_.get(n); }

bool PeerTable::incarnation_is(uint64_t n, uint64_t incarnation) const {
  bool matches = false;
  // matches stays false unless with_read hands over an entry for n.
  peers_.with_read(n, [&](const PeerEntry& e) { matches = e.incarnation == incarnation; });
  return matches;
}

uint32_t PeerTable::missed_intervals(MonoTime now, MonoTime last_seen) const noexcept {
  // A non-positive interval counts as one tick, and a clock behind last_seen counts as no silence.
  // With a 100ns interval, 250ns of silence gives 2 and exactly 100ns gives 0. The result
  // saturates at the u32 maximum.
  const int64_t interval = settings_.liveness_interval.count() > 0 ? settings_.liveness_interval.count() : 1;
  const int64_t silent = now > last_seen ? (now - last_seen).count() : 0;
  if (silent <= interval) return 0;  // not one whole interval missed: nothing to say yet
  const uint64_t periods = static_cast<uint64_t>(silent / interval);
  return periods > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(periods);
}

bool PeerTable::follows_pause(MonoTime now, MonoTime last_sweep) const noexcept {
  // As long between two sweeps as the peers wait on a silent node: the node was away.
  const uint32_t gap = missed_intervals(now, last_sweep);
  // Requiring gap > 0 stops a dead_after of 0 from marking every sweep as a pause. With interval
  // 1s and dead_after 3, a 3.2s gap counts as a pause.
  return gap > 0 && gap >= settings_.dead_after;
}

bool PeerTable::sweep_follows_pause() const { return follows_pause(clock_->now(), last_sweep_.load()); }

LivenessSweep PeerTable::sweep_liveness() {
  const MonoTime now = clock_->now();
  LivenessSweep out;
  // The exchange records this sweep's time and returns the previous one in a single step.
  out.after_pause = follows_pause(now, last_sweep_.exchange(now));
  std::vector<PeerEvent> dead;
  peers_.for_each_shard_write([&](auto& map) {
    for (auto& [key, e] : map) {
      const uint32_t missed = missed_intervals(now, e.last_seen);
      // A peer silent for less than one whole interval keeps its state and its old missed count.
      if (missed == 0) continue;
      e.missed = missed;
      if (e.missed >= settings_.dead_after) {
        if (e.state != PeerState::Dead) {
          e.state = PeerState::Dead;
          // The peer gets a new incarnation even when its down event is skipped below.
          e.incarnation = take_incarnation();
          declared_dead_.fetch_add(1, std::memory_order_relaxed);
          // A session the node took away itself, whose entry has not left yet, was reported then.
          if (e.session_id != 0 && e.reported_session == e.session_id) continue;
          e.reported_session = e.session_id;
          ++out.declared_dead;
          dead.push_back(PeerEvent{key.id, e.session_id, e.incarnation, e.address, PeerEvent::Kind::Down});
        }
      } else if (e.missed >= settings_.suspect_after) {
        // Only alive peers become suspect, so a suspect peer is not counted again.
        if (e.state == PeerState::Alive) {
          e.state = PeerState::Suspect;
          ++out.suspected;
        }
      }
    }
  });
  // The down hooks run after every shard lock is released, because what a hook holds must not hold
  // the peer table.
  if (on_peer_down_) {
    for (const PeerEvent& ev : dead) on_peer_down_(ev);
  }
  return out;
}

void PeerTable::report_lost(const PeerEvent& event) {
  if (event.kind != PeerEvent::Kind::Down) bug("a lost peer reported with an event of another kind");
  bool news = true;
  // Session id 0 skips this bookkeeping, and the hook always fires. A repeat report of the same
  // session fires nothing and marks the session as taken instead.
  if (event.session_id != 0) {
    peers_.with_write(event.node_id, [&](auto& map, const auto& key) {
      auto it = map.find(key);
      if (it == map.end()) return;
      if (it->second.reported_session == event.session_id) {
        news = false;
        it->second.taken_session = event.session_id;  // should the report be given back
      } else {
        it->second.reported_session = event.session_id;
      }
    });
  }
  if (news && on_peer_down_) on_peer_down_(event);
}

// Withdraws a report made for session_id. If the session was also taken meanwhile, the report
// stands; otherwise the mark is cleared. An entry whose reported session is a different one is
// left as it is and yields false.
bool PeerTable::hold_report(uint64_t n, uint64_t session_id) {
  bool now = false;
  const bool found = peers_.with_write(n, [&](auto& map, const auto& key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    PeerEntry& e = it->second;
    if (e.reported_session != session_id) return true;
    if (e.taken_session == session_id) {
      now = true;  // taken while the report was held: it stays reported, by the caller
    } else {
      e.reported_session = 0;  // the next taking of the peer's session reports it
    }
    return true;
  });
  // Only the node's taking of the session (the eviction) removes the entry of a peer the sweep
  // just reported, having found its loss reported.
  return !found || now;
}

// Copies each dead entry's id, session, last_seen and reported session without removing any.
std::vector<DeadPeer> PeerTable::dead_peers() const {
  std::vector<DeadPeer> out;
  peers_.for_each([&](const auto& key, const PeerEntry& e) {
    if (e.state == PeerState::Dead) out.push_back(DeadPeer{key.id, e.session_id, e.last_seen, e.reported_session});
  });
  return out;
}

bool PeerTable::remove(uint64_t n, uint64_t session_id) {
  const bool removed = peers_.with_write(n, [&](auto& map, const auto& key) {
    auto it = map.find(key);
    // Session id 0 removes whatever entry n has. Any other id removes only an entry still on that
    // session, so a late removal keeps a newer session's entry.
    if (it == map.end() || (session_id != 0 && it->second.session_id != session_id)) return false;
    map.erase(it);
    return true;
  });
  if (removed) removed_.fetch_add(1, std::memory_order_relaxed);
  return removed;
}

bool PeerTable::remove_dead_since(uint64_t n, MonoTime cutoff) {
  const bool removed = peers_.with_write(n, [&](auto& map, const auto& key) {
    auto it = map.find(key);
    // Only a dead entry last seen strictly before the cutoff goes; a revived peer, or one seen
    // exactly at the cutoff, stays.
    if (it == map.end() || it->second.state != PeerState::Dead || !(it->second.last_seen < cutoff)) return false;
    map.erase(it);
    return true;
  });
  if (removed) removed_.fetch_add(1, std::memory_order_relaxed);
  return removed;
}

}  // namespace qel::mesh
