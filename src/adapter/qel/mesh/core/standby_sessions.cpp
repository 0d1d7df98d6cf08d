#include "src/adapter/qel/mesh/core/standby_sessions.hpp"

#include <utility>

namespace qel::mesh {

void StandbySessions::erase(uint64_t peer) {
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  by_session_.erase(it->second.session_id());
  by_peer_.erase(it);
}

void StandbySessions::keep(StandbySession standby, MonoTime now) {
  if (capacity_ == 0) return;
  wire::MutexLock lock(mu_);
  erase(standby.peer);
  if (by_peer_.size() >= capacity_) drop_ended(now);
  if (by_peer_.size() >= capacity_) {
    auto first = by_peer_.begin();
    for (auto it = by_peer_.begin(); it != by_peer_.end(); ++it) {
      if (it->second.until < first->second.until) first = it;
    }
    erase(first->first);
  }
  const uint64_t peer = standby.peer;
  by_session_[standby.session_id()] = peer;
  by_peer_.insert_or_assign(peer, std::move(standby));
}

std::optional<StandbySession> StandbySessions::find(uint64_t session_id, MonoTime now) const {
  wire::MutexLock lock(mu_);
  const auto s = by_session_.find(session_id);
  if (s == by_session_.end()) return std::nullopt;
  const auto it = by_peer_.find(s->second);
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
  for (auto it = by_peer_.begin(); it != by_peer_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    by_session_.erase(it->second.session_id());
    it = by_peer_.erase(it);
  }
}

std::size_t StandbySessions::size() const {
  wire::MutexLock lock(mu_);
  return by_peer_.size();
}

}  // namespace qel::mesh
