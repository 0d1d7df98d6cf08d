/*
 * Installs the session that a responder's handshake derived, and undoes it on demand.
 * `install_session` checks the session bound and then, under the entity index's rebuild lock and
 * the peer's stripe, asks `refuse` and the keep rules. It then swaps in the new entry and updates
 * the address, id, standby and bound tables. It refreshes the entity index and runs the watch
 * completions only once every lock is released. It returns an armed `InstallGuard`: `disarm` keeps
 * the install, while destruction or `rollback` restores the replaced entry, unless a newer install
 * took the slot.
 */
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/sessions/session_in_use.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "wire/src/mutex.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace qel::mesh {

namespace {

// A stamp at or after `now_ns` counts as age 0. For example, now 150 with stamp 200 gives 0, and
// now 200 with stamp 150 gives 50.
uint64_t age_ns(uint64_t now_ns, uint64_t stamp_ns) noexcept { return stamp_ns >= now_ns ? 0 : now_ns - stamp_ns; }

// Announces the session as gone, with its id and value.
pelorin::WatchEvent gone(uint64_t peer, const wire::PeerSession& session) {
  return pelorin::WatchEvent{peer, session.session_id(), session.session_value()};
}

}  // namespace

// Checks run in order. First, the same remote key and the same initiator ephemeral is Repeat,
// which means the same first message delivered again. Next, a proven, recently heard session is
// kept against an initiator. With the same key, the session is kept only while it is active and in
// use. With another key, it is kept only while heard. For example, another key last heard 2 s ago
// under a 5 s interval is Live; at 6 s it is Replace.
KeepVerdict keep_existing_session(const SessionTableEntry& existing, const wire::SessionKeys& keys,
                                  const std::optional<EphemeralKey>& initiator_ephemeral, uint64_t now_ns,
                                  const InstallSettings& settings, bool proven) {
  const wire::PeerSession& e = *existing.session;
  const bool heard = age_ns(now_ns, e.last_receive_ns()) <= settings.liveness_interval.as_nanos_saturating();
  const auto live_if = [](bool live) { return live ? KeepVerdict::Live : KeepVerdict::Replace; };
  // With no initiator ephemeral, the install is never a Repeat and never falls under the proven
  // rule.
  if (existing.remote_static == keys.remote_static && initiator_ephemeral &&
      existing.initiator_ephemeral == initiator_ephemeral) {
    return KeepVerdict::Repeat;
  }
  // An initiator proves only that it holds the mesh key: it does not displace a proven peer.
  if (proven && heard && initiator_ephemeral) return KeepVerdict::Live;
  // The peer's same run keyed again: recent receipts alone do not keep the old session.
  if (existing.remote_static == keys.remote_static) {
    return live_if(age_ns(now_ns, e.activity_ns()) <= settings.liveness_window.as_nanos_saturating() &&
                   session_in_use(e));
  }
  return live_if(heard);
}

// Either table may be null, and that step is then skipped.
void note_installed(const InstallTables& t, uint64_t peer, const wire::PeerAddr& addr, uint64_t session_id) {
  if (t.peers) t.peers->note_session(peer, addr, session_id);
  if (t.capabilities) t.capabilities->holder_joined(peer);
}

namespace {

// Evicts what the session bound names so that a first session of `peer` from `source` fits;
// false when it may not have one.
bool make_room(const InstallTables& t, uint64_t peer, const wire::PeerAddr& source) {
  const SessionTables& s = t.sessions;
  // The peer already holds an entry, so the replacement does not grow the table.
  if (s.table->with_read(peer, [](const SessionTableEntry&) {})) return true;  // a replacement adds none
  // A peer bound to an entity is vouched for, which `make_room` weighs when choosing.
  const bool vouched = t.identity.bindings->entity_of(peer).has_value();
  const SessionBound::Room room = s.bound->make_room(source, vouched, *s.table, *t.identity.bindings);
  if (room.refused) return false;
  if (room.evict.empty()) return true;
  // Evictions are needed but nothing can evict, so the install is refused rather than overrunning
  // the bound.
  if (!t.evict) return false;
  t.evict(room.evict);
  return true;
}

}  // namespace

// Returns nothing when there is no room, `refuse` says yes, the verdict is Repeat, a Live session
// is not taken over, or the table filled meanwhile.
std::optional<InstallGuard> install_session(const InstallTables& t, uint64_t peer, const wire::PeerAddr& source,
                                            uint8_t hops, const wire::SessionKeys& keys,
                                            const std::optional<EphemeralKey>& initiator_ephemeral,
                                            const std::function<bool()>& refuse,
                                            const std::function<bool(const SessionTableEntry&)>& take_over) {
  const SessionTables& s = t.sessions;
  if (!make_room(t, peer, source)) return std::nullopt;
  // Declared before the locks so that it outlives them; it runs only after every lock is released.
  pelorin::CallCompletions completions;  // of the calls that went to a replaced session
  // The lock order is the rebuild lock, then the stripe; `rollback` takes them in the same order.
  std::unique_lock rebuild_lock(t.org_routing.entity_index->rebuild_lock());
  wire::MutexLock stripe(s.stripes->for_peer(peer));
  // `refuse` is asked under the stripe, so that its answer and the install cannot be split by
  // another writer of this peer's entry.
  if (refuse && refuse()) return std::nullopt;
  const uint64_t now_ns = unix_nanos(t.clock->wall());

  // Every writer of the entry holds the stripe: what is read here stays until the write below.
  if (const auto existing = s.table->get(peer)) {
    // Proven means the identity bindings name the existing session as the peer's proof session.
    const bool proven = t.identity.bindings->proof_session(peer) == existing->session->session_id();
    switch (keep_existing_session(*existing, keys, initiator_ephemeral, now_ns, t.settings, proven)) {
      case KeepVerdict::Replace: break;
      case KeepVerdict::Repeat: return std::nullopt;
      case KeepVerdict::Live:
        // A Live session is replaced only for an inbound install whose `take_over` agrees.
        if (!initiator_ephemeral || !take_over || !take_over(*existing)) return std::nullopt;
        break;
    }
  } else if (s.table->size() >= s.bound->limits().max_sessions) {
    return std::nullopt;  // another install took the room meanwhile
  }
  auto session = std::make_shared<wire::PeerSession>(keys, source, static_cast<size_t>(t.settings.packet_pool_size),
                                                     t.settings.reliable_default, now_ns, *t.clock);
  session->set_session_value(keys.handshake_hash);
  const std::optional<uint64_t> holder = s.address_index->get(source);
  // `previous` is another peer already holding the source address, such as the node that relayed
  // this handshake.
  const std::optional<uint64_t> previous = holder && *holder != peer ? holder : std::nullopt;
  SessionTableEntry entry{hops == 0 ? SessionRoute::direct(source, previous) : SessionRoute::relayed(source, previous),
                          session,
                          peer,
                          keys.remote_static,
                          0,
                          initiator_ephemeral};
  std::optional<SessionTableEntry> replaced;
  // The old entry is kept in `replaced` for the guard, which restores it on rollback.
  s.table->update(peer, [&](SessionTableEntry* e, std::optional<SessionTableEntry>& insert) {
    if (e) {
      replaced.emplace(std::move(*e));
      *e = std::move(entry);
    } else {
      insert.emplace(std::move(entry));
    }
    return 0;
  });

  t.addresses.peer_addrs->insert_or_assign(peer, source);
  // The generation lets `rollback` withdraw exactly this noting of the address.
  const uint64_t generation = t.addresses.book->note_session_addr(peer, source);
  if (replaced) {
    publish_watch_event(NodeRegistry::global(), t.instance, gone(peer, *replaced->session), completions);
    remove_if_maps_to(*s.session_ids, replaced->session->session_id(), peer);
    // The old route's address is unmapped only if it differs from the new source and still maps to
    // this peer.
    if (!(replaced->route.addr == source)) remove_if_maps_to(*s.address_index, replaced->route.addr, peer);
    keep_standby(t, peer, *replaced, *session);
  }
  s.session_ids->insert_or_assign(keys.session_id, peer);
  // A relayed handshake came from the node that forwarded it: that node keeps its address.
  const bool map_source = hops == 0 || !previous;
  if (map_source) s.address_index->insert_or_assign(source, peer);
  purge_peer_entries(*s.per_peer, peer);
  t.adjacency->remove_reporter(peer);
  // Only sessions of peers not bound to an entity count against the bound.
  if (!t.identity.bindings->entity_of(peer)) {
    s.bound->note(SessionRef{peer, keys.session_id}, source, *s.table, *t.identity.bindings);
  }
  stripe.unlock();

  const uint64_t changed[] = {peer};
  refresh_entity_index(std::move(rebuild_lock), *t.org_routing.entity_index, *t.org_routing.record_index, *s.table,
                       *t.identity.bindings, changed);
  completions.run();  // every lock released
  note_installed(t, peer, source, keys.session_id);
  // Returned armed: dropping the guard without `disarm` undoes everything above.
  return InstallGuard(t, peer, keys.session_id, generation, source, map_source, std::move(replaced));
}

InstallGuard::InstallGuard(InstallTables tables, uint64_t peer, uint64_t session_id, uint64_t generation,
                           wire::PeerAddr source, bool mapped_source, std::optional<SessionTableEntry> replaced)
    : tables_(std::move(tables)),
      peer_(peer),
      session_id_(session_id),
      generation_(generation),
      source_(source),
      mapped_source_(mapped_source),
      replaced_(std::move(replaced)) {}

// The source guard is disarmed by the exchange, so only one of the two guards can roll back.
InstallGuard::InstallGuard(InstallGuard&& other) noexcept
    : tables_(std::move(other.tables_)),
      peer_(other.peer_),
      session_id_(other.session_id_),
      generation_(other.generation_),
      source_(other.source_),
      mapped_source_(other.mapped_source_),
      replaced_(std::move(other.replaced_)),
      armed_(std::exchange(other.armed_, false)) {}

InstallGuard::~InstallGuard() {
  if (armed_) rollback();
}

void InstallGuard::disarm() noexcept {
  armed_ = false;
  replaced_.reset();  // the replaced session is released now, not with the guard
}

// This is a no-op once disarmed or already rolled back. If the table no longer holds this
// install's session id, a newer install owns the entry and nothing is changed.
void InstallGuard::rollback() {
  if (!armed_) return;
  armed_ = false;
  const SessionTables& s = tables_.sessions;
  pelorin::CallCompletions completions;
  std::unique_lock rebuild_lock(tables_.org_routing.entity_index->rebuild_lock());
  wire::MutexLock stripe(s.stripes->for_peer(peer_));

  std::shared_ptr<wire::PeerSession> removed;
  // Copied before the lambda moves `replaced_` back into the map.
  const std::optional<SessionTableEntry> restored = replaced_;
  s.table->with_write(peer_, [&](SessionTable::Map& map, const SessionTable::Key& k) {
    auto it = map.find(k);
    if (it == map.end() || it->second.session->session_id() != session_id_) return;  // a newer install
    removed = std::move(it->second.session);
    if (replaced_) {
      it->second = std::move(*replaced_);
    } else {
      map.erase(it);
    }
  });
  replaced_.reset();
  // Nothing was removed: only the stripe is released here, and the rebuild lock goes with its
  // scope.
  if (!removed) {
    stripe.unlock();
    return;
  }
  // The session put back no longer stands by.
  if (restored) s.standby->take(peer_, restored->session->session_id());

  AddressTables& a = tables_.addresses;
  if (restored) {
    a.peer_addrs->insert_or_assign(peer_, restored->route.addr);
  } else {
    // The address is removed only if it still maps to the source this install wrote.
    remove_if_maps_to(*a.peer_addrs, peer_, source_);
  }
  remove_if_maps_to(*s.session_ids, session_id_, peer_);
  if (mapped_source_) remove_if_maps_to(*s.address_index, source_, peer_);
  if (restored) {
    s.session_ids->insert_or_assign(restored->session->session_id(), peer_);
    // The restored address is mapped back only if it is still free.
    s.address_index->update(restored->route.addr, [&](uint64_t* holder, std::optional<uint64_t>& insert) {
      if (!holder) insert = peer_;  // an address that another node took meanwhile stays its
      return 0;
    });
  }
  // A generation of 0 has nothing to withdraw. A restored direct route is noted again unless the
  // withdrawal was stale.
  if (generation_ != 0) {
    const CandidateChange change = a.book->withdraw_session_addr(peer_, generation_, source_);
    if (restored && !change.stale && !restored->route.is_relayed()) {
      a.book->note_session_addr(peer_, restored->route.addr);
    }
  }
  // Watchers learn that the rolled-back session is gone.
  publish_watch_event(NodeRegistry::global(), tables_.instance, gone(peer_, *removed), completions);
  stripe.unlock();

  const uint64_t changed[] = {peer_};
  refresh_entity_index(std::move(rebuild_lock), *tables_.org_routing.entity_index, *tables_.org_routing.record_index,
                       *s.table, *tables_.identity.bindings, changed);
  completions.run();
  // The liveness entry names the session put back; one this install made, for a session that is
  // gone unheard, goes with it.
  if (restored) {
    note_installed(tables_, peer_, restored->route.addr, restored->session->session_id());
  } else {
    if (tables_.peers) {
      // A liveness entry that never saw a heartbeat belonged to the removed session and goes with
      // it.
      if (const std::optional<PeerEntry> e = tables_.peers->get(peer_); e && e->heartbeats == 0) {
        tables_.peers->remove(peer_, session_id_);
      }
    }
    // What the index took of the peer while the session stood counted as a session peer's.
    if (tables_.capabilities) tables_.capabilities->holder_left(peer_);
  }
}

}  // namespace qel::mesh
