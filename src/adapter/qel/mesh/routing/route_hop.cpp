/*
 * Implements route-hop forwarding. handle_route_hop_frame verifies a received frame on its
 * previous session and picks the next hop from the address book. It then asks transit_check
 * whether both hops' admission records and the subnets between them allow transit, and re-sends
 * the frame through send_route_hop_frame. transit_check walks each hop's subnet up to their common
 * subnet, then looks for an ancestor right. Settings, admission records, authority generations and
 * the epoch all come from RouteHopState.
 */
#include "src/adapter/qel/mesh/routing/route_hop.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/packet.hpp"

#include <algorithm>

namespace qel::mesh {

using subnet::SubnetId;

std::optional<uint8_t> TransitGrant::rights_for(SubnetId s) const {
  // The binary search needs `rights` sorted by subnet id; if an id appears twice, the first one's
  // byte is returned.
  const auto it = std::lower_bound(rights.begin(), rights.end(), s,
                                   [](const auto& entry, SubnetId id) { return entry.first < id; });
  if (it == rights.end() || it->first != s) return std::nullopt;
  return it->second;
}

bool GatedSubnetList::contains(SubnetId s) const { return std::binary_search(gated.begin(), gated.end(), s); }

PeerAdmissionKey peer_admission_key(uint64_t node_id, uint64_t session_id) noexcept {
  PeerAdmissionKey k{};
  // The node id fills bytes 0-7 and the session id bytes 8-15, both little-endian, so each record
  // belongs to one session of the peer.
  wire::store_le(k.data(), node_id);
  wire::store_le(k.data() + 8, session_id);
  return k;
}

void RouteHopState::set_authority_generation(const AuthorityKey& authority, uint64_t generation) {
  generations_.insert_or_assign(authority, generation);
}

SubnetId common_subnet(SubnetId s, SubnetId t) {
  const unsigned levels = std::min(s.depth(), t.depth());
  unsigned shared = 0;
  while (shared < levels && s.level(shared + 1) == t.level(shared + 1)) ++shared;
  if (shared == 0) return SubnetId::global();
  // The mask keeps the top `shared` bytes of the value. For shared 2 it is 0xFFFFFFFF << 16 =
  // 0xFFFF0000, and for shared 4 the shift is 0 and the whole value is kept.
  const uint32_t mask = ~uint32_t{0} << (8 * (4 - shared));
  return SubnetId(s.value() & mask);
}

namespace {

bool current(const PeerAdmissionRecord& r, const TransitGrant& grant, uint32_t epoch, uint64_t generation,
             uint64_t now_secs) {
  return r.authority == grant.authority && r.epoch == epoch && r.generation == generation && r.expiry_secs > now_secs;
}

// Walks from `from` up to `stop` (excluded); each gated subnet on the way needs the gated right.
// False on a refusal; `passed` is set when a gated subnet passed.
bool walk_gated(SubnetId from, SubnetId stop, const TransitGrant& grant, const GatedSubnetList& gated, bool& passed) {
  SubnetId x = from;
  // The walk takes at most five steps and ends at `stop` or after it visits the global subnet.
  for (int step = 0; step < 5 && x != stop; ++step) {
    if (gated.contains(x)) {
      const auto rights = grant.rights_for(x);
      if (!rights || (*rights & kTransitGatedRight) == 0) return false;
      passed = true;
    }
    if (x.is_global()) break;
    x = x.parent();
  }
  return true;
}

}  // namespace

TransitVerdict transit_check(const TransitGrant& grant, const PeerAdmissionRecord& previous,
                             const PeerAdmissionRecord& next, const GatedSubnetList& gated, uint32_t epoch,
                             uint64_t generation, uint64_t now_secs) {
  if (gated.authority != grant.authority || gated.epoch != epoch) return TransitVerdict::Stale;
  // Previous is checked fully before next, and freshness before admission, so the first failing
  // test decides the reason.
  for (const PeerAdmissionRecord* hop : {&previous, &next}) {
    if (!current(*hop, grant, epoch, generation, now_secs)) return TransitVerdict::Stale;
    if (!hop->admitted()) return TransitVerdict::NotAdmitted;
  }
  // With an empty rights list no path reaches Forward, because neither walk_gated nor the ancestor
  // loop can find a right. So only a grant that names rights has its own epoch, generation and
  // expiry checked.
  if (!grant.rights.empty() &&
      (grant.epoch != epoch || grant.generation != generation || grant.expiry_secs <= now_secs)) {
    return TransitVerdict::Stale;
  }
  const SubnetId s = previous.subnet;
  const SubnetId t = next.subnet;
  const SubnetId c = common_subnet(s, t);
  bool passed = false;
  // Both walks share `passed`, so a gated subnet passed on either side is enough for Forward
  // without an ancestor right.
  if (!walk_gated(s, c, grant, gated, passed) || !walk_gated(t, c, grant, gated, passed)) {
    return TransitVerdict::GatedRefused;
  }
  if (passed) return TransitVerdict::Forward;
  // This is reached only when no gated subnet was crossed. Any subnet yielded by
  // subnet::ancestors(c) that carries the ancestor right allows the transit.
  for (const SubnetId x : subnet::ancestors(c)) {
    const auto rights = grant.rights_for(x);
    if (rights && (*rights & kTransitAncestorRight) != 0) return TransitVerdict::Forward;
  }
  return TransitVerdict::NoAncestorRight;
}

namespace {

struct NextHop {
  std::shared_ptr<wire::PeerSession> session;
  wire::PeerAddr addr;
  uint64_t node_id = 0;
};

std::optional<NextHop> session_of(const SessionTable& sessions, uint64_t node_id) {
  std::optional<NextHop> out;
  // The session pointer is copied under the read lock, so the session stays usable after the lock
  // is released.
  sessions.with_read(node_id, [&](const SessionTableEntry& e) { out = NextHop{e.session, e.route.addr, node_id}; });
  return out;
}

}  // namespace

bool send_route_hop_frame(RouteHopState& state, wire::PeerSession& next, const wire::RouteHeader& header,
                          std::span<const uint8_t> payload, DatagramSink& sink, const wire::PeerAddr& to) {
  if (payload.size() > wire::kRouteHopMaxPayload) return false;
  // The buffer is sized for the largest payload the check above lets through and is reused per
  // thread, so forwarding does not allocate.
  thread_local std::array<uint8_t, wire::kRouteHopOverhead + wire::kRouteHopMaxPayload> buffer;
  const auto len = wire::encode_route_hop_frame(next.route_hop_send_key().span(), next.session_id(),
                                                next.next_route_hop_sequence(), header, payload, buffer);
  if (!len) return false;
  if (!sink.send_now(std::span<const uint8_t>(buffer.data(), *len), to)) return false;
  state.counters().forwarded.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool handle_route_hop_frame(const RouteHopRefs& refs, std::span<const uint8_t> frame) {
  // The snapshot is held for the whole call, so a concurrent install cannot change the grant or
  // the gated list midway.
  const std::shared_ptr<const RouteHopSettings> settings = refs.state.settings();
  if (!settings || !settings->grant) return false;
  if (frame.size() < wire::kRouteHopOverhead || wire::route_hop_field::magic.load(frame.data()) != wire::kRouteHopMagic ||
      wire::route_field::magic.load(frame.data() + wire::route_hop_field::route_header.offset) != wire::kRouteMagic) {
    return false;
  }
  const uint64_t key_id = wire::route_hop_field::session_id.load(frame.data());
  // The frame's key id is the previous session's id and maps to the peer's node id. That peer's
  // current session must still carry the same id; otherwise the session was replaced.
  const auto previous_id = refs.session_ids.get(key_id);
  if (!previous_id) return false;
  const auto previous = session_of(refs.sessions, *previous_id);
  if (!previous || previous->session->session_id() != key_id) return false;

  const wire::RouteHopCheck checked = wire::verify_route_hop_frame(*previous->session, frame);
  // TTL 0 is refused because forwarding decrements it.
  if (!checked.accepted() || checked.header.ttl == 0) return false;

  const TransitGrant& grant = *settings->grant;
  const uint32_t epoch = refs.state.epoch();
  const uint64_t generation = refs.state.authority_generation(grant.authority);
  const uint64_t now_secs = unix_nanos(refs.clock.wall()) / 1'000'000'000;

  const auto previous_record = refs.state.admissions().get(peer_admission_key(*previous_id, key_id));
  if (!previous_record) return false;

  // Only the secondary candidate is used, and only when it is usable and reached via a session
  // peer; its via node id is the next hop.
  const auto candidates = refs.book.snapshot(checked.header.destination);
  if (!candidates || !candidates->secondary || !candidates->secondary->usable ||
      candidates->secondary->source.kind != CandidateSource::Kind::Via) {
    return false;
  }
  const uint64_t h = candidates->secondary->source.via;
  const wire::PeerAddr candidate_addr = candidates->secondary->address;
  const auto next = session_of(refs.sessions, h);
  if (!next) return false;
  const uint64_t next_session_id = next->session->session_id();
  const auto next_record = refs.state.admissions().get(peer_admission_key(h, next_session_id));
  if (!next_record || refs.blocked.contains(next->addr) || !settings->gated) return false;

  const TransitVerdict verdict =
      transit_check(grant, *previous_record, *next_record, *settings->gated, epoch, generation, now_secs);
  if (verdict != TransitVerdict::Forward) {
    // Forward returns before this point, so the index is 0 to 3, one per counter.
    refs.state.counters().refused[static_cast<size_t>(verdict)].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  wire::RouteHeader header = checked.header;
  header.ttl = static_cast<uint8_t>(header.ttl - 1);
  if (header.hop_count != 255) ++header.hop_count;

  // The next hop's session must still be the one checked, at the same address.
  const auto again = session_of(refs.sessions, h);
  // The send is aborted if the next session was replaced or moved since the admission lookup, or
  // if its address differs from the address-book candidate.
  if (!again || again->session->session_id() != next_session_id || !(again->addr == next->addr) ||
      !(again->addr == candidate_addr)) {
    return false;
  }
  return send_route_hop_frame(refs.state, *again->session, header, checked.payload, refs.sink, again->addr);
}

}  // namespace qel::mesh
