#include "src/adapter/qel/mesh/core/peer_address_resolver.hpp"

#include "wire/src/crypto/siphash.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::mesh {

PeerAddressResolver::PeerAddressResolver(std::shared_ptr<AddressBook> book, std::shared_ptr<PeerAddrMap> peer_addrs,
                                         PeerInfoFn peer_info)
    : book_(std::move(book)), peer_addrs_(std::move(peer_addrs)), peer_info_(std::move(peer_info)) {}

bool PeerAddressResolver::set_incarnation_check(IncarnationCheck check) {
  if (incarnation_check_.is_set()) return false;
  return incarnation_check_.set(std::move(check));
}

bool PeerAddressResolver::incarnation_current(uint64_t n, uint64_t incarnation) const {
  if (incarnation == 0) return true;
  const IncarnationCheck* check = incarnation_check_.get();
  return check == nullptr || !*check || (*check)(n, incarnation);
}

void PeerAddressResolver::peer_up(uint64_t n, uint64_t session_id, uint64_t incarnation) {
  // 1. The peer's session as it stands now.
  std::optional<PeerInfo> info;
  if (peer_info_) info = peer_info_(n);
  std::optional<PeerAddr> address;
  bool relayed = false;
  if (info) {
    if (session_id != 0 && info->session_id != session_id) return;
    address.emplace(info->address);
    relayed = info->relay && *info->relay == info->address;
  } else {
    auto mapped = peer_addrs_->get(n);
    if (!mapped) return;
    address.emplace(*mapped);
  }
  // 2. Still this revival?
  if (!incarnation_current(n, incarnation)) return;
  // 3. A relayed peer is reached through itself; otherwise its session address is its own.
  const CandidateSource source = relayed ? CandidateSource::through(n) : CandidateSource::direct();
  // 4. Nothing to do when the book already prefers it.
  const auto snap = book_->snapshot(n);
  if (snap && snap->preferred && snap->preferred->usable && snap->preferred->address == *address &&
      (!relayed || snap->preferred->source.is_via(n))) {
    return;
  }
  if (book_->generations_exhausted()) return;
  bool written = false;
  if (!snap) {
    written = book_->insert_if_absent(n, source, *address, 1);
  } else {
    written = book_->guarded_write(n, snap->generation, source, *address, 1).written;
  }
  if (written) ups_applied_.fetch_add(1, std::memory_order_relaxed);
}

void PeerAddressResolver::peer_down(uint64_t n, uint64_t session_id, uint64_t incarnation) {
  // 1. The departed address.
  const auto departed = peer_addrs_->get(n);
  if (!departed) return;
  // 2. The session that stands now, if any.
  std::optional<uint64_t> seen_session;
  if (peer_info_) {
    if (auto info = peer_info_(n)) seen_session = info->session_id;
  }
  if (session_id != 0 && seen_session && *seen_session != session_id) return;
  // 3. Still this death?
  if (!incarnation_current(n, incarnation)) return;
  // 4. Every node reached through the departed peer or at its address.
  std::vector<uint64_t> affected;
  for (const auto& [id, c] : book_->candidates()) {
    if (c.source.is_via(n) || (c.source.kind == CandidateSource::Kind::Direct && c.address == *departed)) {
      affected.push_back(id);
    }
  }
  withdraw(n, *departed, seen_session, incarnation, affected);
}

uint64_t PeerAddressResolver::sessions_taken(std::span<const TakenSession> taken) {
  // Those that hold no session again.
  std::unordered_map<uint64_t, const TakenSession*, wire::SipHasher> gone;
  for (const TakenSession& t : taken) {
    if (const auto info = peer_info_ ? peer_info_(t.node) : std::nullopt; info && info->session_id != t.session_id) {
      continue;
    }
    gone.emplace(t.node, &t);
  }
  if (gone.empty()) return 0;
  // departed -> the nodes reached through it; a departed session's address -> the departed
  std::unordered_map<uint64_t, std::vector<uint64_t>, wire::SipHasher> affected;
  std::unordered_multimap<std::array<uint8_t, PeerAddr::kKeyBytes>, uint64_t, wire::SipHasher> at;
  for (const auto& [node, t] : gone) at.emplace(t->addr.key_bytes(), node);
  const auto candidates = book_->candidates();
  for (const auto& [id, c] : candidates) {
    if (c.source.kind == CandidateSource::Kind::Via) {
      if (gone.contains(c.source.via)) affected[c.source.via].push_back(id);
      continue;
    }
    const auto [first, last] = at.equal_range(c.address.key_bytes());
    for (auto it = first; it != last; ++it) affected[it->second].push_back(id);
  }
  for (auto& [node, nodes] : affected) {
    std::optional<uint64_t> seen_session;
    if (peer_info_) {
      if (auto info = peer_info_(node)) seen_session = info->session_id;
    }
    withdraw(node, gone.at(node)->addr, seen_session, 0, nodes);
  }
  return candidates.size();
}

void PeerAddressResolver::withdraw(uint64_t n, const PeerAddr& departed_addr, std::optional<uint64_t> seen_session,
                                   uint64_t incarnation, std::vector<uint64_t>& affected) {
  const PeerAddr* departed = &departed_addr;
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  // 5. Withdraw, each against the generation it saw.
  bool removed_any = false;
  for (const uint64_t m : affected) {
    for (int attempt = 0; attempt < kWithdrawAttempts; ++attempt) {
      const auto snap = book_->snapshot(m);
      if (!snap) break;
      const bool leads = (snap->secondary && snap->secondary->source.is_via(n)) ||
                         (snap->primary && snap->primary->address == *departed);
      if (!leads) break;
      if (peer_info_) {
        std::optional<uint64_t> now_session;
        if (auto info = peer_info_(n)) now_session = info->session_id;
        if (now_session != seen_session) break;
      }
      if (!incarnation_current(n, incarnation)) break;
      if (book_->generations_exhausted()) continue;
      const CandidateChange change = book_->guarded_withdraw(m, snap->generation, n, *departed);
      if (change.stale) continue;
      removed_any = removed_any || change.changed;
      break;
    }
  }
  if (removed_any) downs_applied_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::mesh
