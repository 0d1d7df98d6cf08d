/*
 * Keeps one stand-by per peer in three indexes that change together under `mu_`: by peer, by
 * stand-by session id, and by (end of hold, peer). The last is ordered, so making room and
 * sweeping start at the earliest-ending hold and stop at the first one still running.
 */
#include "src/adapter/qel/mesh/core/standby_sessions.hpp"

#include <utility>

namespace qel::mesh {

void StandbySessions::erase(uint64_t peer) {
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  by_session_.erase(it->second.session_id());
  by_until_.erase({it->second.until, peer});
  by_peer_.erase(it);
}

void StandbySessions::keep(StandbySession standby, MonoTime now) {
  if (capacity_ == 0) return;
  wire::MutexLock lock(mu_);
  // The peer's earlier stand-by goes first, so it never counts against the capacity. For example,
  // with capacity 2, holds ending at 10 and 20, now 5 and a third peer: the sweep visits 10 and
  // stops, and then 10 is evicted.
  erase(standby.peer);
  if (by_peer_.size() >= capacity_) drop_ended(now);
  if (by_peer_.size() >= capacity_) {
    ++visited_;
    erase(by_until_.begin()->second);  // the one whose hold ends first
  }
  const uint64_t peer = standby.peer;
  by_session_[standby.session_id()] = peer;
  by_until_.emplace(standby.until, peer);
  by_peer_.insert_or_assign(peer, std::move(standby));
}

std::optional<StandbySession> StandbySessions::find(uint64_t session_id, MonoTime now) const {
  wire::MutexLock lock(mu_);
  const auto s = by_session_.find(session_id);
  if (s == by_session_.end()) return std::nullopt;
  const auto it = by_peer_.find(s->second);
  // A hold that has ended but has not yet been swept is already treated as gone.
  if (it == by_peer_.end() || it->second.until <= now) return std::nullopt;
  return it->second;
}

std::optional<StandbySession> StandbySessions::of_peer(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return std::nullopt;
  return it->second;
}

std::optional<StandbySession> StandbySessions::take(uint64_t peer, uint64_t session_id) {
  wire::MutexLock lock(mu_);
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end() || it->second.session_id() != session_id) return std::nullopt;
  std::optional<StandbySession> out(std::move(it->second));
  by_session_.erase(session_id);
  by_until_.erase({out->until, peer});
  by_peer_.erase(it);
  return out;
}

void StandbySessions::forget(uint64_t peer) {
  wire::MutexLock lock(mu_);
  erase(peer);
}

void StandbySessions::sweep(MonoTime now) {
  wire::MutexLock lock(mu_);
  drop_ended(now);
}

void StandbySessions::drop_ended(MonoTime now) {
  while (!by_until_.empty()) {
    ++visited_;
    const auto [until, peer] = *by_until_.begin();
    // The first running hold ends the walk, since every later one ends no sooner; it still counts
    // in `visited_`.
    if (until > now) return;
    erase(peer);
  }
}

std::size_t StandbySessions::size() const {
  wire::MutexLock lock(mu_);
  return by_peer_.size();
}

uint64_t StandbySessions::visited() const {
  wire::MutexLock lock(mu_);
  return visited_;
}

}  // namespace qel::mesh
