#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"
#include "src/adapter/qel/mesh/upkeep/session_state.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

// Removes `key -> peer` from `map` only while `key` still maps to `peer`.
template <typename Map, typename K>
void remove_if_maps_to(Map& map, const K& key, uint64_t peer) {
  map.with_write(key, [&](typename Map::Map& m, const typename Map::Key& k) {
    auto it = m.find(k);
    if (it != m.end() && it->second == peer) m.erase(it);
  });
}

uint64_t nanos_or_max(Nanos d) noexcept {
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

// Sessions taken out under one hold of the rebuild lock: the entity index is rebuilt once per
// batch, and installs wait at most one batch.
constexpr size_t kRemovalBatch = 256;

// Takes `peer`'s session out of the tables when it is still session `sid`, with the stripe held
// (the caller holds the rebuild lock); the route-hop admission records are left to the caller.
bool remove_session_locked(const TeardownContext& ctx, uint64_t peer, uint64_t sid,
                           pelorin::CallCompletions& completions) {
  const SessionTables& sessions = ctx.sessions;
  wire::MutexLock stripe(sessions.stripes->for_peer(peer));
  std::optional<SessionTableEntry> removed;
  sessions.table->with_write(peer, [&](SessionTable::Map& map, const SessionTable::Key& key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.session->session_id() != sid) return;
    removed.emplace(std::move(it->second));
    map.erase(it);
  });
  if (!removed) return false;

  const wire::PeerAddr& addr = removed->route.addr;
  publish_watch_event(*ctx.registry, ctx.instance,
                      pelorin::WatchEvent{peer, sid, removed->session->session_value()}, completions);
  remove_if_maps_to(*sessions.address_index, addr, peer);
  ctx.addresses.peer_addrs->with_write(peer, [&](PeerAddrMap::Map& map, const PeerAddrMap::Key& key) {
    auto it = map.find(key);
    if (it != map.end() && it->second == addr) map.erase(it);
  });
  remove_if_maps_to(*sessions.session_ids, sid, peer);
  sessions.standby->forget(peer);
  ctx.upkeep.hints->remove_node_hint(peer);
  ctx.identity.challenges->remove_peer(peer);
  ctx.subnets.admission_challenges->remove_peer(peer);
  ctx.identity.bindings->forget_proof_session(peer);
  removed->session->mark_closed();
  return true;
}

// Takes each session of `removals` out of the tables while it is still its peer's current
// session, in batches; returns the peers whose session went.
std::vector<uint64_t> remove_sessions(const TeardownContext& ctx, std::span<const SessionRef> removals) {
  std::vector<uint64_t> removed;
  std::unordered_set<uint64_t> batch;
  for (size_t from = 0; from < removals.size(); from += kRemovalBatch) {
    const auto chunk = removals.subspan(from, std::min(kRemovalBatch, removals.size() - from));
    pelorin::CallCompletions completions;  // of the calls that went to the removed sessions
    std::unique_lock rebuild_lock(ctx.org_routing.entity_index->rebuild_lock());
    batch.clear();
    for (const SessionRef& r : chunk) {
      if (remove_session_locked(ctx, r.peer, r.session_id, completions)) batch.insert(r.peer);
    }
    if (batch.empty()) continue;  // the lock goes with its guard
    if (ctx.routes.route_hop->admissions().size() != 0) {
      ctx.routes.route_hop->admissions().for_each_shard_write([&](auto& shard) {
        if (shard.empty()) return;
        std::erase_if(shard, [&](const auto& kv) { return batch.contains(wire::load_le<uint64_t>(kv.first.id.data())); });
      });
    }
    const std::vector<uint64_t> changed(batch.begin(), batch.end());
    refresh_entity_index(std::move(rebuild_lock), *ctx.org_routing.entity_index, *ctx.org_routing.record_index,
                         *ctx.sessions.table, *ctx.identity.bindings, changed);
    completions.run();  // every lock released: a callback may install a session
    removed.insert(removed.end(), batch.begin(), batch.end());
  }
  return removed;
}

// Of the peers the session bound evicted, the ones that hold no session again.
void add_evicted_still_gone(const TeardownContext& ctx, std::span<const uint64_t> evicted,
                            std::unordered_set<uint64_t>& gone) {
  for (const uint64_t peer : evicted) {
    if (!ctx.sessions.table->with_read(peer, [](const SessionTableEntry&) {})) gone.insert(peer);
  }
}

// What goes with every peer that went, one walk of each table for all of them.
void forget_peers(const TeardownContext& ctx, const std::unordered_set<uint64_t>& gone) {
  if (gone.empty()) return;
  const auto reporter_gone = [&](uint64_t reporter) { return gone.contains(reporter); };
  ctx.upkeep.adjacency->remove_reporters(reporter_gone);
  ctx.routes.state->links().remove_nodes([&](const NodeKey& k) { return gone.contains(k.node_id()); });
  for (const uint64_t peer : gone) {
    if (ctx.ack_ranges) ctx.ack_ranges->with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
    if (ctx.stream_restart) ctx.stream_restart->with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
    if (ctx.reconnect) ctx.reconnect->remove(peer);
  }
  if (ctx.routes.completions) {
    for (const uint64_t peer : gone) ctx.routes.completions->peer_torn_down(peer);
  }
}

// The end of a teardown pass: what goes with every peer that went, then the cut-off check of the
// departures that waited for it, then the key bindings of nodes that left the capability index
// and hold no session.
void finish_pass(const TeardownContext& ctx, const std::unordered_set<uint64_t>& gone) {
  forget_peers(ctx, gone);
  if (ctx.upkeep.cut_offs) ctx.upkeep.cut_offs->run();
  if (ctx.capabilities && ctx.upkeep.binding_checks) {
    (void)unbind_left_nodes(*ctx.upkeep.binding_checks, ctx.sessions, ctx.identity, ctx.org_routing,
                            *ctx.capabilities, ctx.forget_announcements);
  }
}

// The peer-down hook for each session of `refs` that is still its peer's current one (no sweep
// reported its loss), while the session stands. One loss of a session is reported once, whichever
// path takes it away first: the session keeps the mark, and the peer's entry, where it has one,
// the session whose loss was reported (`PeerTable::report_lost`).
void report_lost_sessions(const TeardownContext& ctx, std::span<const SessionRef> refs) {
  for (const SessionRef& r : refs) {
    std::optional<PeerAddr> addr;
    std::shared_ptr<wire::PeerSession> session;
    ctx.sessions.table->with_read(r.peer, [&](const SessionTableEntry& e) {
      if (e.session->session_id() != r.session_id) return;
      addr = e.route.addr;
      session = e.session;
    });
    if (!addr || !session->take_loss_report()) continue;
    ctx.liveness.peers->report_lost(PeerEvent{r.peer, r.session_id, 0, *addr, PeerEvent::Kind::Down, true});
  }
}

// What the peers whose sessions went held by way of them, for each that holds no session again:
// also what it made on its session after its departure was reported (the hook ran when the sweep
// found it silent, or another path reported it). Then what the node learnt of each (its key
// binding, capability entries, seen announcements), unless another peer brought a copy of its
// announcement: a binding made on the session after the departure was reported has no later hook
// run to remove it. A session installed meanwhile keeps what is made on it and what the node
// learns of it (`remove_departed_state`).
void remove_state_of_removed(const TeardownContext& ctx, std::span<const uint64_t> peers) {
  for (const uint64_t peer : peers) {
    // Its subscriptions are released as it returns, with no lock held.
    (void)remove_departed_state(ctx.sessions, ctx.channels, ctx.subnets, ctx.identity, ctx.org_routing,
                                ctx.capabilities.get(), ctx.forget_announcements, peer, std::nullopt,
                                LearntGoes::UnlessRelayed);
  }
}

}  // namespace

uint64_t session_receipt_ns(const SessionTableEntry& entry) noexcept { return entry.session->last_receive_ns(); }

TeardownReport teardown_dead_peers(const TeardownContext& ctx, Nanos remove_after) {
  if (!ctx.clock || !ctx.registry) bug("teardown run without its clock or registry");
  TeardownReport out;
  ctx.sessions.standby->sweep(ctx.clock->now());  // stand-bys whose hold is over
  std::unordered_set<uint64_t> gone;  // peers whose reports and links go as well
  add_evicted_still_gone(ctx, ctx.sessions.evicted->take(), gone);
  if (remove_after == Nanos::max()) {  // saturated: never
    finish_pass(ctx, gone);
    return out;
  }
  const uint64_t limit_ns = nanos_or_max(remove_after);
  const std::vector<DeadPeer> dead = ctx.liveness.peers->dead_peers();
  const uint64_t now_ns = unix_nanos(ctx.clock->wall());
  const auto silent_past_limit = [&](uint64_t receipt) {
    return (now_ns > receipt ? now_ns - receipt : 0) > limit_ns;
  };

  // Sessions silent past the limit, collected under the session table's locks alone.
  std::vector<SessionRef> silent;
  ctx.sessions.table->for_each([&](const SessionTable::Key&, const SessionTableEntry& e) {
    if (silent_past_limit(session_receipt_ns(e))) silent.push_back(SessionRef{e.node_id, e.session->session_id()});
  });
  // Of those, the ones whose peer was never heard by heartbeat: no dead-peer pass will see them.
  std::erase_if(silent, [&](const SessionRef& s) { return ctx.liveness.peers->get(s.peer).has_value(); });
  if (dead.empty() && silent.empty()) {
    finish_pass(ctx, gone);
    return out;
  }

  const MonoTime now = ctx.clock->now();
  // No sweep will declare these peers dead, so the peer-down hook runs here, while their sessions
  // still stand: what the node learnt of each (capability entries, key binding, roster, sensing,
  // address candidates) leaves as it does for a peer that died after heartbeats.
  report_lost_sessions(ctx, silent);
  const std::vector<uint64_t> silent_removed = remove_sessions(ctx, silent);
  remove_state_of_removed(ctx, silent_removed);
  for (const uint64_t peer : silent_removed) {
    ++out.sessions_removed;
    gone.insert(peer);
  }

  std::vector<SessionRef> dead_sessions;
  std::vector<SessionRef> unreported;  // sessions whose loss the peer's entry does not record
  for (const DeadPeer& p : dead) {
    std::optional<uint64_t> sid;
    std::optional<uint64_t> receipt;
    ctx.sessions.table->with_read(p.node_id, [&](const SessionTableEntry& e) {
      sid = e.session->session_id();
      receipt = session_receipt_ns(e);
    });
    if (!sid) {
      // No session: not torn down, but an entry silent past the limit leaves the peer table.
      if (now.time_since_epoch() < remove_after) continue;
      if (ctx.liveness.peers->remove_dead_since(p.node_id, now - remove_after)) {
        ++out.peers_removed;
        gone.insert(p.node_id);
      }
      continue;
    }
    if (!silent_past_limit(*receipt)) continue;
    dead_sessions.push_back(SessionRef{p.node_id, *sid});
    if (p.reported_session != *sid) unreported.push_back(dead_sessions.back());
  }
  // No sweep reported the loss of these (installed once their peer was dead, or the hook gave the
  // sweep's report back for a run to be replaced): it is reported now, while they stand, as for a
  // session the node takes away.
  report_lost_sessions(ctx, unreported);
  const std::vector<uint64_t> dead_removed = remove_sessions(ctx, dead_sessions);
  remove_state_of_removed(ctx, dead_removed);
  out.sessions_removed += dead_removed.size();
  for (const SessionRef& r : dead_sessions) {
    if (ctx.liveness.peers->remove(r.peer, r.session_id)) ++out.peers_removed;
    gone.insert(r.peer);
  }
  finish_pass(ctx, gone);
  return out;
}

size_t evict_sessions(const TeardownContext& ctx, std::span<const SessionRef> sessions) {
  if (!ctx.registry) bug("eviction run without its registry");
  report_lost_sessions(ctx, sessions);
  const std::vector<uint64_t> removed = remove_sessions(ctx, sessions);
  remove_state_of_removed(ctx, removed);
  for (const uint64_t peer : removed) {
    // A peer never heard by heartbeat has no peer-table entry; one that was stays until a sweep.
    if (const auto e = ctx.liveness.peers->get(peer)) ctx.liveness.peers->remove(peer, e->session_id);
  }
  // Their reports and links go with the next teardown's (or now, with a full batch of them).
  const std::vector<uint64_t> due = ctx.sessions.evicted->add(removed);
  if (!due.empty()) {
    std::unordered_set<uint64_t> gone;
    add_evicted_still_gone(ctx, due, gone);
    forget_peers(ctx, gone);
  }
  return removed.size();
}

}  // namespace qel::mesh
