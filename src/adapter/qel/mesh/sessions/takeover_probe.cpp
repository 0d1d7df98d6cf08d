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
    return existing.session->receipts() > it->second.receipts ? Verdict::Keep : Verdict::Replace;
  }
  if (it == probes_.end() && !make_room(now_ns)) return Verdict::Full;
  probes_[peer] = Probe{sid, now_ns, existing.session->receipts(), std::nullopt};
  return Verdict::Probe;
}

bool TakeoverProbes::hold(uint64_t peer, WaitingHandshake waiting) {
  wire::MutexLock lock(mu_);
  auto it = probes_.find(peer);
  if (it == probes_.end()) return false;
  it->second.held = std::move(waiting);
  return true;
}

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

bool TakeoverProbes::make_room(uint64_t now_ns) {
  if (probes_.size() < kMaxProbes) return true;
  std::erase_if(probes_, [&](const auto& kv) { return now_ns >= kv.second.started_ns + window_ns(); });
  return probes_.size() < kMaxProbes;
}

}  // namespace qel::mesh
