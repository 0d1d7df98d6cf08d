#include "src/adapter/qel/mesh/core/peer_address_resolver.hpp"

#include "wire/src/crypto/siphash.hpp"

#include <algorithm>
#include <set>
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
  // The departures of nodes that hold no session again, one for each node at each address: a node
  // whose sessions were taken at two addresses left candidates at both, and one taken twice at
  // one address left them once.
  std::unordered_map<uint64_t, size_t, wire::SipHasher> gone;  // node -> its first departure here
  // a departed session's address -> its first departure: the one that withdraws what is there
  std::unordered_map<std::array<uint8_t, PeerAddr::kKeyBytes>, size_t, wire::SipHasher> at;
  std::set<std::pair<uint64_t, std::array<uint8_t, PeerAddr::kKeyBytes>>> distinct;
  std::vector<size_t> departures;  // indexes into `taken`
  for (size_t i = 0; i < taken.size(); ++i) {
    const TakenSession& t = taken[i];
    if (const auto info = peer_info_ ? peer_info_(t.node) : std::nullopt; info && info->session_id != t.session_id) {
      continue;
    }
    if (!distinct.emplace(t.node, t.addr.key_bytes()).second) continue;
    gone.emplace(t.node, i);
    at.emplace(t.addr.key_bytes(), i);
    departures.push_back(i);
  }
  if (departures.empty()) return 0;
  // departure -> the candidates it withdraws: those via its node go with the node's first
  // departure, those at an address with that address's first (each departure withdraws both
  // kinds, so either does it), so a candidate is looked at once however many departures name it.
  std::vector<std::vector<uint64_t>> affected(taken.size());
  const auto candidates = book_->candidates();
  for (const auto& [id, c] : candidates) {
    if (c.source.kind == CandidateSource::Kind::Via) {
      if (const auto it = gone.find(c.source.via); it != gone.end()) affected[it->second].push_back(id);
      continue;
    }
    if (const auto it = at.find(c.address.key_bytes()); it != at.end()) affected[it->second].push_back(id);
  }
  for (const size_t i : departures) {
    if (affected[i].empty()) continue;
    const TakenSession& t = taken[i];
    std::optional<uint64_t> seen_session;
    if (peer_info_) {
      if (auto info = peer_info_(t.node)) seen_session = info->session_id;
    }
    withdraw(t.node, t.addr, seen_session, 0, affected[i]);
  }
  return candidates.size();
}

void PeerAddressResolver::withdraw(uint64_t n, const PeerAddr& departed_addr, std::optional<uint64_t> seen_session,
                                   uint64_t incarnation, std::vector<uint64_t>& affected) {
  const PeerAddr* departed = &departed_addr;
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  withdraw_checks_.fetch_add(affected.size(), std::memory_order_relaxed);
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
