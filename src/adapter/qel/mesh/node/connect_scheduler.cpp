#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"

#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/sessions/new_session_announcements.hpp"
#include "src/adapter/qel/mesh/sessions/session_in_use.hpp"
#include "src/adapter/qel/mesh/sessions/session_install.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace qel::mesh {

namespace {

using namespace std::chrono_literals;

constexpr Nanos kTickPeriod = 1s;
constexpr Nanos kBusyDelay = 1s;
constexpr Nanos kAttemptSpacing = 100ms;

// Releases the peer's claim on every way out of its connect task.
class ConnectSlot {
 public:
  ConnectSlot(std::shared_ptr<ReconnectTable> table, uint64_t peer) : table_(std::move(table)), peer_(peer) {}
  ConnectSlot(const ConnectSlot&) = delete;
  ConnectSlot& operator=(const ConnectSlot&) = delete;
  ~ConnectSlot() { table_->release(peer_); }

 private:
  std::shared_ptr<ReconnectTable> table_;
  uint64_t peer_;
};

bool own_public(const NodeTables& t) {
  return t.nat.reflex_addr->load() != nullptr || t.addresses.advertised_addr->load() != nullptr;
}

// The key to dial `peer` with: its session's remote static key, else the one it announced.
std::optional<std::array<uint8_t, 32>> dial_key(const SessionTableEntry& e, const PeerAnnouncementHooks& hooks) {
  if (!e.remote_static_unknown()) return e.remote_static;
  return hooks.peer_noise_key(e.node_id);
}

// The remote static key of the session, when this node learnt it (it dialled).
std::optional<NoiseKey> session_key(const SessionTableEntry& e) {
  if (e.remote_static_unknown()) return std::nullopt;
  return e.remote_static;
}

// Whether `peer` now announces another Noise key than `made_with`, the one its session was made
// with: the peer was restarted under the same identity, and the session belongs to a run that is
// gone. Only a session whose remote static key this node learnt can tell. Asks the capability
// index: never called under a session-table lock (the index asks that table whether a node is
// kept while it holds its own lock).
bool announced_key_moved(uint64_t peer, const std::optional<NoiseKey>& made_with, const PeerAnnouncementHooks& hooks) {
  if (!made_with) return false;
  const std::optional<NoiseKey> announced = hooks.peer_noise_key(peer);
  return announced && *announced != *made_with;
}

// Waits `wait` unless the node shuts down first; whether it waited.
asio::awaitable<bool> pause(const runtime::ShutdownSignal& shutdown, Nanos wait) {
  auto stop = shutdown.notified();
  if (shutdown.is_set()) co_return false;
  auto woke = co_await runtime::select(std::move(stop), runtime::sleep(wait));
  co_return woke.index() == 1;
}

// Counts a dial and dials `peer` at `target` up to `handshake_retries` times (or `attempts`
// when given), 100 ms x n apart, as `traits` say: how the dial ended (its own handshake, or it gave
// way to the peer's), or nothing when the node shut down first or every attempt failed (then a
// failure of a dial of that key and address is recorded; should the peer announce another, the
// next pass forgives it and dials that one).
asio::awaitable<std::optional<DialEnd>> dial_with_retries(const ConnectContext& ctx, const std::array<uint8_t, 32>& key,
                                                          uint64_t peer, const wire::PeerAddr& target,
                                                          DialTraits traits = {},
                                                          std::optional<uint64_t> attempts_given = {}) {
  NodeTables& t = *ctx.tables;
  t.connect.stats->dials.fetch_add(1, std::memory_order_relaxed);
  DialContext dial = ctx.dial;
  dial.traits = traits;
  const uint64_t attempts = std::max<uint64_t>(attempts_given.value_or(t.config.handshake_retries), 1);
  for (uint64_t n = 1;; ++n) {
    auto stop = ctx.shutdown.notified();
    if (ctx.shutdown.is_set()) co_return std::nullopt;
    auto woke = co_await runtime::select(std::move(stop), runtime::as_wait(connect_via(dial, key, peer, target)));
    if (woke.index() == 0) co_return std::nullopt;
    DialResult& dialled = std::get<1>(woke);
    if (dialled) co_return std::move(*dialled);
    if (n >= attempts) break;
    if (!co_await pause(ctx.shutdown, kAttemptSpacing * static_cast<int64_t>(n))) co_return std::nullopt;
  }
  t.connect.reconnect->record_failure(t.node_id, peer, DialTarget{key, target});
  co_return std::nullopt;
}

// What a connect task does once its dial ended: installs its own session (install_own_dial), or
// takes the peer's it gave way to. Whether the peer holds a session with this node now, whether
// that session is the dial's own (its follow-up, the announcements, is then the dial's to send;
// the peer's handshake sent it otherwise), and whether the dial came straight (hop count 0).
struct Reached {
  bool reached = false;
  bool own = false;
  bool direct = false;
};
Reached settle_dial(const ConnectContext& ctx, uint64_t peer, const wire::PeerAddr& target, const DialEnd& end,
                    std::optional<uint64_t> current) {
  NodeTables& t = *ctx.tables;
  if (std::holds_alternative<GaveWay>(end)) return Reached{.reached = true};
  const HandshakeOutcome& outcome = std::get<HandshakeOutcome>(end);
  const OwnDialInstall done = install_own_dial(InstallTables::of(t, ctx.instance), NodeRegistry::global(), t.node_id,
                                               peer, SessionRoute::direct(target), outcome.hops, outcome.keys, current);
  if (done.gave_way_to) return Reached{.reached = true};
  if (!done.result.installed) return Reached{};
  t.connect.stats->established.fetch_add(1, std::memory_order_relaxed);
  return Reached{.reached = true, .own = true, .direct = outcome.hops == 0};
}

std::weak_ptr<MeshNode> self_of(const NodeTables& t) {
  const std::weak_ptr<MeshNode>* self = t.loops.self_reference ? t.loops.self_reference->get() : nullptr;
  return self ? *self : std::weak_ptr<MeshNode>{};
}

// The first session with a peer the node knows only from its announcement: dialled at the
// announced address with the announced key, installed as a new session (a responder's install for
// the peer meanwhile is kept or replaced by the install's own rules), then the peer gets the node's
// announcements, as a responder's new peer does.
asio::awaitable<void> open_first_session(const ConnectContext& ctx, uint64_t peer,
                                         std::shared_ptr<PeerAnnouncementHooks> hooks) {
  NodeTables& t = *ctx.tables;
  ReconnectTable& reconnect = *t.connect.reconnect;
  if (const auto cooldown = nat_cooldown(t.nat.current_class(), hooks->peer_nat_class(peer))) {
    reconnect.set_cooldown(peer, jittered_cooldown(t.node_id, peer, *cooldown));
    co_return;
  }
  const std::optional<wire::SocketAddr> announced = hooks->peer_announced_addr(peer);
  const std::optional<std::array<uint8_t, 32>> key = hooks->peer_noise_key(peer);
  if (!announced || !key) co_return;  // its entries left the index meanwhile
  const wire::PeerAddr target = wire::PeerAddr::direct(*announced);
  if (t.addresses.blocked->contains(target)) co_return;

  const DialTraits traits{.outranks = dial_outranks(t, peer, *key, false)};
  const ConnectMark mark(t.connect.in_flight, peer, traits.outranks);
  auto dialling = dial_with_retries(ctx, *key, peer, target, traits);
  const std::optional<DialEnd> dialled = co_await std::move(dialling);
  if (!dialled) co_return;
  const Reached reached = settle_dial(ctx, peer, target, *dialled, std::nullopt);
  if (!reached.reached) {
    reconnect.record_failure(t.node_id, peer, DialTarget{*key, target});
    co_return;
  }
  reconnect.mark_settled(peer);
  if (reached.own) spawn_new_session_announcements(self_of(t), peer, reached.direct, std::move(hooks), t.connect.replays);
}

// Whether the liveness sweep holds `peer` dead.
bool held_dead(const NodeTables& t, uint64_t peer) {
  const std::optional<PeerEntry> entry = t.liveness.peers->get(peer);
  return entry && entry->state == PeerState::Dead;
}

// `d` times `k` (k > 0), the longest wait when the product does not fit.
Nanos times(Nanos d, int64_t k) {
  if (d.count() <= 0) return Nanos{0};
  return d > Nanos::max() / k ? Nanos::max() : d * k;
}

// The peer's heartbeat interval where it is longer than this node's own, else this node's own. No
// node announces its interval: the peer's liveness entry learns it from the spacing of the
// heartbeats the peer sends here, from its second heartbeat on (core/peer_table.hpp). The way back
// measures its patience with a peer by it, so a peer that speaks less often than this node is not
// taken for cut off for that.
Nanos peer_heartbeat(const NodeTables& t, const std::optional<PeerEntry>& entry) {
  const Nanos own = t.config.heartbeat_interval.to_nanos();
  const std::optional<Nanos> heard = entry ? entry->pace.interval() : std::nullopt;
  return heard ? std::max(own, *heard) : own;
}

// How long a peer may go unheard (`unheard_for`) before it counts as cut off: the dead mark (three
// of this node's liveness intervals), or three of the peer's heartbeat intervals when that is
// longer. The sweep's marks count this node's intervals alone, so a peer whose heartbeat interval
// is longer than this node's liveness interval is held dead between two of its heartbeats, while
// it is heard on its session all along.
Nanos cut_off_after(const NodeTables& t, const std::optional<PeerEntry>& entry) {
  const Nanos dead_mark =
      t.config.liveness_interval.saturating_mul(t.liveness.peers->settings().dead_after).to_nanos();
  return std::max(dead_mark, times(peer_heartbeat(t, entry), 3));
}

// Whether nothing of `peer` was heard for `span` or more: no heartbeat of it on whichever session
// (a stand-by's included: its liveness entry, `entry`) and nothing of the session the node holds
// with it passed authentication (a session counts as heard at its install). No session: false.
bool unheard_for(const NodeTables& t, uint64_t peer, const std::optional<PeerEntry>& entry, Nanos span) {
  if (entry && t.clock->now() - entry->last_seen < span) return false;
  bool out = false;
  const uint64_t now_ns = unix_nanos(t.clock->wall());
  const auto span_ns = static_cast<uint64_t>(std::max<int64_t>(span.count(), 0));
  t.sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
    const uint64_t at = e.session->activity_ns();
    out = now_ns >= at && now_ns - at >= span_ns;
  });
  return out;
}

// Whether the sweep holds `peer` dead while an announcement of it was indexed after its last
// heartbeat here, and nothing of it was heard for as long as it may be silent (`cut_off_after`; a
// peer whose heartbeat interval the node has not learnt yet, with fewer than two heartbeats heard,
// twice that: its silence tells less): it lives on elsewhere (restarted, or cut off from this node
// alone), and its session here belongs to the run that went silent. A peer heard lately on the
// session the node holds is not one, whatever its marks.
bool dead_but_announced(const NodeTables& t, uint64_t peer) {
  const std::optional<PeerEntry> entry = t.liveness.peers->get(peer);
  if (!entry || entry->state != PeerState::Dead || !t.capabilities.index->indexed_since(peer, entry->last_seen)) {
    return false;
  }
  const Nanos patience = cut_off_after(t, entry);
  return unheard_for(t, peer, entry, entry->pace.interval() ? patience : times(patience, 2));
}

// Whether `peer`'s reconnect entry is due. One that backs off from failed dials is forgiven, and
// due again, when the peer now announces another Noise key or address than the latest failure
// dialled: the failures were dials of a run that is gone (a peer restarted, or moved), and the
// announcement tells where and by which key it is now. Once per change, since the next failure
// dials what it announces. An announcement that names what was dialled forgives nothing.
bool due_or_forgiven(const NodeTables& t, uint64_t peer) {
  ReconnectTable& reconnect = *t.connect.reconnect;
  if (reconnect.due(peer)) return true;
  const std::optional<ReconnectEntry> e = reconnect.get(peer);
  if (!e || e->settled || e->in_flight || e->failures == 0) return false;
  const std::shared_ptr<PeerAnnouncementHooks> hooks = t.connect.announcements->get();
  const std::optional<wire::SocketAddr> addr = hooks->peer_announced_addr(peer);
  const std::optional<NoiseKey> key = hooks->peer_noise_key(peer);
  if (!addr || !key) return false;
  if (e->dialled && *e->dialled == DialTarget{*key, wire::PeerAddr::direct(*addr)}) return false;
  reconnect.forgive(peer);
  return reconnect.due(peer);
}

// How the peer's current session stands, as the way back reads it.
enum class Hearing : uint8_t {
  NoSession,
  Heard,    // a packet or heartbeat of it passed authentication since its install
  Waiting,  // not heard yet, installed less than the grace ago: its peer's first packets may be on their way
  Unheard,  // not heard within the grace: a session its peer does not hold
};

// Two of the peer's heartbeat intervals (`peer_heartbeat`): a peer that holds the pair's session
// sends a heartbeat on it within one, and a peer of this build its announcements sooner. A session
// counts as unheard only once more than that passed since its install: a peer that holds this
// node's stand-by of it instead has sent its heartbeat on that one by then, and the stand-by going
// back (the session then heard) comes before any redial.
Nanos hearing_grace(const NodeTables& t, uint64_t peer) {
  return times(peer_heartbeat(t, t.liveness.peers->get(peer)), 2);
}

Hearing hearing_of(const NodeTables& t, uint64_t peer) {
  std::optional<Hearing> out;
  const uint64_t now_ns = unix_nanos(t.clock->wall());
  const auto grace_ns = static_cast<uint64_t>(std::max<int64_t>(hearing_grace(t, peer).count(), 0));
  t.sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
    if (e.session->heard()) {
      out = Hearing::Heard;
      return;
    }
    // Until its first receipt, a session's activity stamp is its install.
    const uint64_t installed = e.session->activity_ns();
    out = now_ns > installed && now_ns - installed > grace_ns ? Hearing::Unheard : Hearing::Waiting;
  });
  return out.value_or(Hearing::NoSession);
}

// The way-back entries to dial in this pass (at most `WayBackTable::kDialsPerTick`): nodes cut off
// (no session; one not heard within the grace since its install, which its peer does not hold; or
// one whose peer the sweep holds dead) that the passes before left alone and no dial runs to, with
// a key to dial with, an address that is not blocked and a due reconnect entry. A node counts as
// reached again only once it is heard on its session: then it leaves the lost part, and its
// reconnect entry ends its row of attempts when that is new (a redial left it waiting, or a pass
// found the node cut off since it was last heard; one heard all along keeps its row); a reconnect
// entry settled for the run that was lost starts afresh.
std::vector<WayBackEntry> way_back_due(const NodeTables& t, const std::unordered_set<uint64_t>& with_session,
                                       const std::vector<uint64_t>& collected) {
  std::vector<WayBackEntry> out;
  for (WayBackEntry& w : t.connect.way_back->entries()) {
    if (out.size() >= WayBackTable::kDialsPerTick) break;
    const uint64_t peer = w.node_id;
    if (peer == t.node_id || std::find(collected.begin(), collected.end(), peer) != collected.end()) continue;
    // A dial of it runs already (an operator's connect, say, which noted it as told): a second
    // one would only make the first fail.
    if (t.connect.in_flight->dialling(peer)) continue;
    switch (with_session.contains(peer) ? hearing_of(t, peer) : Hearing::NoSession) {
      case Hearing::NoSession:
      case Hearing::Unheard:
        break;  // cut off
      case Hearing::Waiting:
        continue;
      case Hearing::Heard:
        // Reached again; or held dead with a session the teardown has not taken yet, which counts
        // as cut off only once the peer has gone unheard for twice as long as it may be silent (a
        // peer frozen for less comes back on the session it has, and nothing is dialled meanwhile;
        // one whose heartbeats are further apart than the dead mark is heard between).
        if (!held_dead(t, peer)) {
          t.connect.way_back->found(peer);
          t.connect.reconnect->settle_heard(peer);
          continue;
        }
        if (const std::optional<PeerEntry> entry = t.liveness.peers->get(peer);
            !unheard_for(t, peer, entry, times(cut_off_after(t, entry), 2))) {
          continue;
        }
        break;
    }
    if (!w.key || t.addresses.blocked->contains(w.addr)) continue;
    if (const std::optional<ReconnectEntry> e = t.connect.reconnect->get(peer); e && e->settled && !e->in_flight) {
      t.connect.reconnect->remove(peer);
    }
    t.connect.reconnect->note_cut_off(peer);
    if (due_or_forgiven(t, peer)) out.push_back(std::move(w));
  }
  return out;
}

// Back from a pause (the liveness sweep is overdue by the dead mark and two maintenance ticks),
// the node has yet to read what piled up in its socket (a full socket drops the answers to dials)
// and to judge its peers: the maintenance loop asks for a pass once it has.
bool back_unswept(const NodeTables& t, MonoTime now) {
  const PeerTable& peers = *t.liveness.peers;
  const Nanos tick = period_or_one_second(t.config.heartbeat_interval).to_nanos();
  const Nanos since = now - peers.last_sweep();
  return peers.sweep_follows_pause() && since >= tick && since - tick >= tick;
}

}  // namespace

bool nat_favourable(NatClass own, NatClass peer) noexcept {
  switch (own) {
    case NatClass::Unknown: return peer == NatClass::Unknown || peer == NatClass::Open;
    case NatClass::Open: return peer != NatClass::Symmetric;
    case NatClass::Cone: return peer == NatClass::Open;
    case NatClass::Symmetric: return false;
  }
  return false;
}

bool should_initiate(uint64_t own, uint64_t peer, bool own_pub, bool peer_pub, NatClass own_class,
                     NatClass peer_class) noexcept {
  const bool lower = own < peer;
  if ((lower && own_pub && !peer_pub) || (!lower && peer_pub && !own_pub)) {
    return lower != nat_favourable(own_class, peer_class);
  }
  return lower;
}

std::optional<Nanos> nat_cooldown(NatClass own, NatClass peer) noexcept {
  constexpr Nanos kShort = 30s;
  constexpr Nanos kLong = 300s;
  constexpr std::optional<Nanos> kDial;
  // Rows: own class; columns: the peer's (unknown, open, cone, symmetric).
  static constexpr std::optional<Nanos> kTable[4][4] = {
      {kDial, kDial, kShort, kLong},
      {kDial, kDial, kDial, kShort},
      {kShort, kDial, kShort, kShort},
      {kLong, kShort, kShort, kLong},
  };
  return kTable[static_cast<uint8_t>(own)][static_cast<uint8_t>(peer)];
}

ConnectContext ConnectContext::of(const MeshNode& node) {
  return ConnectContext{node.tables(), node.dial_context(), node.instance(), node.tables()->loops.shutdown};
}

bool dial_outranks(const NodeTables& t, uint64_t peer, const NoiseKey& key, bool told) {
  const std::optional<NoiseKey> announced = t.connect.announcements->get()->peer_noise_key(peer);
  if (announced && *announced != key) return false;
  // A session this node's own dial made proves the key the peer held then. A connect task's dial
  // of another key, the one an announcement names, may go to a run that is gone: the announcement
  // can be older than that session (the dial that made it went to the key an operator told, and
  // the restarted peer's new announcement has not come yet).
  bool proven_other = false;
  if (!told) {
    t.sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
      proven_other = !e.remote_static_unknown() && e.remote_static != key;
    });
  }
  if (proven_other) return false;
  const std::optional<PeerEntry> entry = t.liveness.peers->get(peer);
  if (!entry || entry->state != PeerState::Dead) return true;
  return announced && t.capabilities.index->indexed_since(peer, entry->last_seen);
}

bool should_initiate(const ConnectContext& ctx, uint64_t peer) {
  const NodeTables& t = *ctx.tables;
  const std::shared_ptr<PeerAnnouncementHooks> hooks = t.connect.announcements->get();
  return should_initiate(t.node_id, peer, own_public(t), hooks->peer_announced_addr(peer).has_value(),
                         t.nat.current_class(), hooks->peer_nat_class(peer));
}

std::vector<uint64_t> connect_tick(const ConnectContext& ctx) {
  const NodeTables& t = *ctx.tables;
  const std::shared_ptr<PeerAnnouncementHooks> hooks = t.connect.announcements->get();
  // A redial of the way back whose peer now announces another key cannot complete: it ends now,
  // and its task dials the announced key instead.
  for (const auto& [peer, key] : t.connect.in_flight->way_back_dials()) {
    const std::optional<NoiseKey> announced = hooks->peer_noise_key(peer);
    if (announced && key && *announced != *key) t.connect.in_flight->end_dial(peer, Superseded{});
  }
  // What the pass reads of each entry, copied out so that no session lock is held while the
  // other tables and the hooks are asked.
  struct Seen {
    uint64_t peer;
    wire::PeerAddr addr;
    std::optional<NoiseKey> key;  // the session's remote static key, when known
    bool key_moved = false;
  };
  std::vector<Seen> seen;
  seen.reserve(t.sessions.table->size());
  t.sessions.table->for_each([&](const SessionTable::Key& k, const SessionTableEntry& e) {
    seen.push_back(Seen{k.id, e.route.addr, session_key(e)});
  });
  for (Seen& s : seen) s.key_moved = announced_key_moved(s.peer, s.key, *hooks);
  // A peer held dead that announced since belongs to another run, as one announcing a new key does:
  // found cut off, so that hearing it on a session again ends the row of dials it failed meanwhile.
  for (Seen& s : seen) {
    if (s.key_moved || !dead_but_announced(t, s.peer)) continue;
    s.key_moved = true;
    t.connect.reconnect->note_cut_off(s.peer);
  }

  std::vector<uint64_t> collected;
  collected.reserve(4);
  std::unordered_set<uint64_t> with_session;
  with_session.reserve(seen.size());
  for (const Seen& s : seen) {
    with_session.insert(s.peer);
    if (!should_initiate(ctx, s.peer)) continue;
    // Directly connected, unless the peer was restarted since: then the entry settled for the run
    // that is gone starts afresh.
    if (!s.key_moved && t.sessions.address_index->get(s.addr) == s.peer) continue;
    if (s.key_moved) {
      const std::optional<ReconnectEntry> e = t.connect.reconnect->get(s.peer);
      if (e && e->settled && !e->in_flight) t.connect.reconnect->remove(s.peer);
    }
    if (!s.key && !hooks->peer_noise_key(s.peer)) continue;  // the dial could not complete
    if (due_or_forgiven(t, s.peer)) collected.push_back(s.peer);
  }
  // Nodes known only from what they announced: their first session.
  for (uint64_t peer : hooks->dialable_peers()) {
    if (peer == t.node_id || with_session.contains(peer)) continue;
    if (!should_initiate(ctx, peer)) continue;
    const std::optional<wire::SocketAddr> announced = hooks->peer_announced_addr(peer);
    if (!announced || t.addresses.blocked->contains(wire::PeerAddr::direct(*announced))) continue;
    // Without a session it is cut off: heard once it dials in, it came back, and the row of the
    // dials that failed meanwhile ends.
    if (const std::optional<ReconnectEntry> e = t.connect.reconnect->get(peer); !e || !e->cut_off) {
      t.connect.reconnect->note_cut_off(peer);
    }
    if (due_or_forgiven(t, peer)) collected.push_back(peer);
  }

  // Nodes on the node's way back into the mesh, while they are cut off.
  const std::vector<WayBackEntry> way_back = way_back_due(t, with_session, collected);

  std::vector<uint64_t> started;
  for (uint64_t peer : collected) {
    if (!t.connect.reconnect->claim(peer)) continue;
    runtime::spawn_detached(connect_peer_task(ctx, peer));
    started.push_back(peer);
  }
  for (const WayBackEntry& w : way_back) {
    if (!t.connect.reconnect->claim(w.node_id)) continue;
    runtime::spawn_detached(way_back_task(ctx, w));
    started.push_back(w.node_id);
  }
  return started;
}

asio::awaitable<void> way_back_task(ConnectContext ctx, WayBackEntry way) {
  NodeTables& t = *ctx.tables;
  const uint64_t peer = way.node_id;
  const ConnectSlot slot(t.connect.reconnect, peer);
  ReconnectTable& reconnect = *t.connect.reconnect;
  const std::shared_ptr<PeerAnnouncementHooks> hooks = t.connect.announcements->get();
  if (!way.key) co_return;
  // What the peer announces since is newer than what the node kept.
  wire::PeerAddr target = way.addr;
  NoiseKey key = *way.key;
  const std::optional<wire::SocketAddr> announced = hooks->peer_announced_addr(peer);
  const std::optional<NoiseKey> announced_key = hooks->peer_noise_key(peer);
  if (announced && announced_key && !t.addresses.blocked->contains(wire::PeerAddr::direct(*announced))) {
    target = wire::PeerAddr::direct(*announced);
    key = *announced_key;
  }
  std::optional<uint64_t> current;
  {
    wire::MutexLock stripe(t.sessions.stripes->for_peer(peer));
    t.sessions.table->with_read(peer, [&](const SessionTableEntry& e) { current = e.session->session_id(); });
  }

  // One attempt, one dial, which outranks no first message of the peer (its key may be one the
  // peer no longer has: a restarted peer is answered meanwhile), and ends early when the peer
  // announces another key.
  const DialTraits traits{.outranks = false, .way_back = true};
  auto dialling = dial_with_retries(ctx, key, peer, target, traits, 1);
  std::optional<DialEnd> dialled = co_await std::move(dialling);
  if (!dialled) {
    // Failed (superseded, or timed out meanwhile) while the peer now announces another key or
    // address (it restarted): the failure is forgiven, as a pass would, and the next attempt, one
    // dial again, goes there at once.
    const std::optional<wire::SocketAddr> now_at = hooks->peer_announced_addr(peer);
    const std::optional<NoiseKey> now_key = hooks->peer_noise_key(peer);
    if (!now_at || !now_key || t.addresses.blocked->contains(wire::PeerAddr::direct(*now_at)) ||
        (*now_key == key && wire::PeerAddr::direct(*now_at) == target)) {
      co_return;
    }
    target = wire::PeerAddr::direct(*now_at);
    key = *now_key;
    reconnect.forgive_claimed(peer);
    auto again = dial_with_retries(ctx, key, peer, target, traits, 1);
    dialled = co_await std::move(again);
    if (!dialled) co_return;
  }
  // In place of the session of the lost run, or as a first one.
  const Reached reached = settle_dial(ctx, peer, target, *dialled, current);
  if (!reached.reached) {
    reconnect.record_failure(t.node_id, peer, DialTarget{key, target});
    co_return;
  }
  // Found once the peer is heard on the pair's session: a pass after the grace redials it when the
  // session this dial ended on is one the peer does not hold (it answered an older first message
  // of this node, say, while this node answered an older one of its own).
  reconnect.record_reached(t.node_id, peer, DialTarget{key, target}, hearing_grace(t, peer));
  // The mesh rebuilds from here: the peer gets this node's announcement and passes it on.
  if (reached.own) spawn_new_session_announcements(self_of(t), peer, reached.direct, hooks, t.connect.replays);
}

asio::awaitable<void> connect_peer_task(ConnectContext ctx, uint64_t peer) {
  NodeTables& t = *ctx.tables;
  const ConnectSlot slot(t.connect.reconnect, peer);
  ReconnectTable& reconnect = *t.connect.reconnect;
  ConnectStats& stats = *t.connect.stats;
  const std::shared_ptr<PeerAnnouncementHooks> hooks = t.connect.announcements->get();

  std::optional<SessionTableEntry> entry;
  {
    // Under the stripe: a responder's install for the peer happens wholly before or after this.
    wire::MutexLock stripe(t.sessions.stripes->for_peer(peer));
    entry = t.sessions.table->get(peer);
  }
  if (!entry) {
    auto first = open_first_session(ctx, peer, hooks);
    co_await std::move(first);
    co_return;
  }
  const wire::PeerAddr registered = entry->route.addr;
  const uint64_t current = entry->session->session_id();
  const bool in_use = session_in_use(*entry->session);
  // A restarted peer's session is replaced at its announced address and key, whatever it was; so
  // is the session of a peer held dead that announced since.
  const bool restarted = announced_key_moved(peer, session_key(*entry), *hooks) || dead_but_announced(t, peer);

  if (!restarted && t.sessions.address_index->get(registered) == peer) {
    reconnect.mark_settled(peer);
    co_return;
  }
  if (in_use && !restarted) {
    stats.busy_skips.fetch_add(1, std::memory_order_relaxed);
    reconnect.set_cooldown(peer, kBusyDelay);
    co_return;
  }
  if (const auto cooldown = nat_cooldown(t.nat.current_class(), hooks->peer_nat_class(peer))) {
    reconnect.set_cooldown(peer, jittered_cooldown(t.node_id, peer, *cooldown));
    co_return;
  }
  const std::optional<wire::SocketAddr> announced = hooks->peer_announced_addr(peer);
  if (!announced) {
    reconnect.record_failure(t.node_id, peer);
    co_return;
  }
  const wire::PeerAddr target = wire::PeerAddr::direct(*announced);
  if (target == registered && !restarted) {
    reconnect.mark_settled(peer);
    co_return;
  }
  std::optional<std::array<uint8_t, 32>> key = restarted ? hooks->peer_noise_key(peer) : dial_key(*entry, *hooks);
  if (!key) key = dial_key(*entry, *hooks);
  if (!key) co_return;  // no key to dial with: skipped
  entry.reset();

  const DialTraits traits{.outranks = dial_outranks(t, peer, *key, false)};
  const ConnectMark mark(t.connect.in_flight, peer, traits.outranks);
  auto dialling = dial_with_retries(ctx, *key, peer, target, traits);
  const std::optional<DialEnd> dialled = co_await std::move(dialling);
  if (!dialled) co_return;
  if (const Reached reached = settle_dial(ctx, peer, target, *dialled, current); reached.reached) {
    reconnect.mark_settled(peer);
    if (reached.own) spawn_new_session_announcements(self_of(t), peer, reached.direct, hooks, t.connect.replays);
  } else {
    reconnect.record_failure(t.node_id, peer, DialTarget{*key, target});
  }
}

asio::awaitable<void> connect_scheduler_task(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown) {
  std::shared_ptr<runtime::Notify> wake;
  {
    const std::shared_ptr<MeshNode> held = node.lock();
    if (!held || held->config().connect_scheduler_enabled == 0) co_return;
    wake = held->tables()->connect.wake;
  }
  runtime::Interval interval(kTickPeriod);
  // A pass asked for (`wake`) runs at once, and the ticks go on a period from it, unless a pass of
  // the last period started a dial: passes that dial stay a period apart (the way back's 8 a second).
  std::optional<MonoTime> last_dialled;
  for (;;) {
    auto stop = shutdown.notified();
    auto asked = wake->notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), interval.tick(), std::move(asked));
    if (woke.index() == 0 || shutdown.is_set()) co_return;
    const std::shared_ptr<MeshNode> held = node.lock();
    if (!held) co_return;
    const MonoTime now = held->tables()->clock->now();
    if (back_unswept(*held->tables(), now)) continue;
    if (woke.index() == 2) {
      if (last_dialled && now - *last_dialled < kTickPeriod) continue;  // the next tick comes soon
      interval.reset();
    }
    if (!connect_tick(ConnectContext::of(*held)).empty()) last_dialled = now;
  }
}

}  // namespace qel::mesh
