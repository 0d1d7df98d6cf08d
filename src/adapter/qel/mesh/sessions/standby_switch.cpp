#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qel::mesh {

namespace {

// Who started the handshake of a session of `peer`'s entry on the node `own`: a session this node
// answered names no static key for the peer.
uint64_t initiator_of(uint64_t own, uint64_t peer, const SessionTableEntry& e) {
  return e.remote_static_unknown() ? peer : own;
}

MonoTime hold_end(const InstallTables& t) {
  return deadline_after(t.clock->now(), t.settings.standby_hold.to_nanos());
}

// How long the current session must have been current, with nothing authenticated on it, before a
// heartbeat of the stand-by puts the stand-by back: one heartbeat interval when the stand-by is
// the preferred of the two, three when the current one is (the other end of two crossed
// stand-bys acts first).
Nanos quiet_needed(const InstallTables& t, bool standby_preferred) {
  return t.settings.heartbeat_interval.saturating_mul(standby_preferred ? 1 : 3).to_nanos();
}

// Whether `span` has passed since `since` at `now` (saturating: a span too long never passes).
bool more_than(MonoTime since, Nanos span, MonoTime now) {
  if (now <= since) return false;
  return now - since > span;
}

}  // namespace

bool standby_preferred(uint64_t own, uint64_t peer, const StandbySession& standby, const SessionTableEntry& current) {
  const uint64_t by_standby = initiator_of(own, peer, standby.entry);
  const uint64_t by_current = initiator_of(own, peer, current);
  if (by_standby != by_current) return by_standby == std::min(own, peer);
  return !standby.newer;
}

void keep_standby(const InstallTables& t, uint64_t peer, SessionTableEntry replaced, const wire::PeerSession& current,
                  bool newer) {
  t.sessions.standby->keep(StandbySession{.peer = peer,
                                          .entry = std::move(replaced),
                                          .newer = newer,
                                          .current_session_id = current.session_id(),
                                          .current_receipts = current.receipts(),
                                          .current_since = t.clock->now(),
                                          .switched_at = std::nullopt,
                                          .until = hold_end(t)},
                           t.clock->now());
}

namespace {

// Whether `peer`'s stand-by `session_id`, heard on a heartbeat, goes back in by the rules of the
// header, as the tables stand now.
bool goes_back(const InstallTables& t, uint64_t own, uint64_t peer, uint64_t session_id) {
  const SessionTables& s = t.sessions;
  const std::optional<StandbySession> standby = s.standby->of_peer(peer);
  if (!standby || standby->session_id() != session_id) return false;
  const std::optional<SessionTableEntry> current = s.table->get(peer);
  if (!current || current->session->session_id() != standby->current_session_id) return false;
  const MonoTime now = t.clock->now();
  if (standby->until <= now) return false;  // its hold is over
  if (standby->switched_at && !more_than(*standby->switched_at, t.settings.liveness_interval.to_nanos(), now)) {
    return false;  // the pair switched less than a liveness interval ago
  }
  // The peer used the current session since it became current: it is the peer's.
  if (current->session->receipts() != standby->current_receipts) return false;
  const bool preferred = standby_preferred(own, peer, *standby, *current);
  return more_than(standby->current_since, quiet_needed(t, preferred), now);
}

}  // namespace

bool standby_heard(const InstallTables& t, uint64_t own, uint64_t peer, uint64_t session_id, bool heartbeat) {
  // A data packet may be one the peer sent before it moved, and comes at no pace: never evidence.
  if (!heartbeat) return false;
  // Most heartbeats of a stand-by put nothing back: they are told apart without the node's locks.
  if (!goes_back(t, own, peer, session_id)) return false;
  const SessionTables& s = t.sessions;
  pelorin::CallCompletions completions;  // of the calls that went to the session that stands down
  std::unique_lock rebuild_lock(t.org_routing.entity_index->rebuild_lock());
  wire::MutexLock stripe(s.stripes->for_peer(peer));
  if (!goes_back(t, own, peer, session_id)) return false;  // the tables moved meanwhile
  const MonoTime now = t.clock->now();

  // The stand-by goes back in; the current session stands by in its place.
  std::optional<StandbySession> back = s.standby->take(peer, session_id);
  if (!back) return false;
  SessionTableEntry entry = std::move(back->entry);
  entry.mark = 0;
  const wire::PeerAddr addr = entry.route.addr;
  const bool relayed = entry.route.is_relayed();
  const std::shared_ptr<wire::PeerSession> session = entry.session;
  std::optional<SessionTableEntry> stood_down;
  s.table->update(peer, [&](SessionTableEntry* e, std::optional<SessionTableEntry>&) {
    if (!e) return 0;
    stood_down.emplace(std::move(*e));
    *e = std::move(entry);
    return 0;
  });
  if (!stood_down) return false;

  const uint64_t down_id = stood_down->session->session_id();
  publish_watch_event(NodeRegistry::global(), t.instance,
                      pelorin::WatchEvent{peer, down_id, stood_down->session->session_value()}, completions);
  t.addresses.peer_addrs->insert_or_assign(peer, addr);
  remove_if_maps_to(*s.session_ids, down_id, peer);
  s.session_ids->insert_or_assign(session_id, peer);
  if (!(stood_down->route.addr == addr)) remove_if_maps_to(*s.address_index, stood_down->route.addr, peer);
  if (!relayed || !stood_down->route.is_relayed()) s.address_index->insert_or_assign(addr, peer);
  if (!relayed) t.addresses.book->note_session_addr(peer, addr);
  // The heartbeat that brought it back is the last receipt before it became current: should the
  // peer send nothing more on it while going on with the other, the other can come back in turn.
  // The hold stays the one the install gave the pair.
  StandbySession now_standby{.peer = peer,
                             .entry = std::move(*stood_down),
                             .newer = !back->newer,
                             .current_session_id = session_id,
                             .current_receipts = session->receipts(),
                             .current_since = now,
                             .switched_at = now,
                             .until = back->until};
  s.standby->keep(std::move(now_standby), t.clock->now());
  stripe.unlock();

  const uint64_t changed[] = {peer};
  refresh_entity_index(std::move(rebuild_lock), *t.org_routing.entity_index, *t.org_routing.record_index, *s.table,
                       *t.identity.bindings, changed);
  completions.run();
  note_installed(t, peer, addr, session_id);
  return true;
}

}  // namespace qel::mesh
