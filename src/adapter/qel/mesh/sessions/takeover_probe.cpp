/*
 * Tracks, per peer, a timed probe of its current session to decide whether a new handshake should
 * take it over. judge starts a probe that records the session id, start time and receipt count;
 * once the window ends, more receipts mean the peer still uses the session. All state sits under
 * one mutex, and by_start_ mirrors probes_ by start time for eviction.
 */
#include "src/adapter/qel/mesh/sessions/takeover_probe.hpp"

#include <utility>

namespace qel::mesh {

namespace {

uint64_t window_ns() { return static_cast<uint64_t>(TakeoverProbes::kWindow.count()); }

}  // namespace

TakeoverProbes::Verdict TakeoverProbes::judge(uint64_t peer, const SessionTableEntry& existing, uint64_t now_ns,
                                              const std::optional<std::array<uint8_t, 32>>& known_key) {
  // A session this node dialled names the key it authenticated the peer by.
  if (!existing.remote_static_unknown() && known_key && *known_key != existing.remote_static) return Verdict::Replace;
  const uint64_t sid = existing.session->session_id();
  wire::MutexLock lock(mu_);
  auto it = probes_.find(peer);
  if (it != probes_.end() && it->second.session_id == sid) {
    if (now_ns < it->second.started_ns + window_ns()) return Verdict::Wait;
    // Same session already probed: after the window, any receipt counted since the probe began
    // keeps it.
    return existing.session->receipts() > it->second.receipts ? Verdict::Keep : Verdict::Replace;
  }
  // A new peer needs room; a peer already probed reuses its slot, dropping its old start from
  // by_start_.
  if (it == probes_.end() && !make_room(now_ns)) return Verdict::Full;
  if (it != probes_.end()) by_start_.erase({it->second.started_ns, peer});
  probes_[peer] = Probe{sid, now_ns, existing.session->receipts(), std::nullopt};
  by_start_.emplace(now_ns, peer);
  return Verdict::Probe;
}

bool TakeoverProbes::hold(uint64_t peer, WaitingHandshake waiting) {
  wire::MutexLock lock(mu_);
  auto it = probes_.find(peer);
  if (it == probes_.end()) return false;
  it->second.held = std::move(waiting);
  return true;
}

// Hands back the held handshake only for the same probed session, leaving none held.
std::optional<WaitingHandshake> TakeoverProbes::take_held(uint64_t peer, uint64_t session_id) {
  wire::MutexLock lock(mu_);
  auto it = probes_.find(peer);
  if (it == probes_.end() || it->second.session_id != session_id) return std::nullopt;
  return std::exchange(it->second.held, std::nullopt);
}

size_t TakeoverProbes::size() const {
  wire::MutexLock lock(mu_);
  return probes_.size();
}

uint64_t TakeoverProbes::visited() const {
  wire::MutexLock lock(mu_);
  return visited_;
}

bool TakeoverProbes::make_room(uint64_t now_ns) {
  if (probes_.size() < kMaxProbes) return true;
  // The probes whose window ended are the ones that started earliest.
  while (!by_start_.empty()) {
    ++visited_;
    const auto [started_ns, peer] = *by_start_.begin();
    // Stops at the first unexpired probe; the rest started no earlier, so none of them has
    // expired.
    if (now_ns < started_ns + window_ns()) break;
    by_start_.erase(by_start_.begin());
    probes_.erase(peer);
  }
  return probes_.size() < kMaxProbes;
}

}  // namespace qel::mesh
