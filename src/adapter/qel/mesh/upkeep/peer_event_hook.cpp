#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/session_state.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

constexpr uint8_t kDepartureReason = 0;

// Every serving node of a stream this node receives, consumes or relays.
std::vector<uint64_t> subscribed_nodes(const PeerEventHookState& s) {
  std::vector<uint64_t> nodes;
  std::unordered_set<uint64_t> seen;
  auto add = [&](uint64_t n) {
    if (seen.insert(n).second) nodes.push_back(n);
  };
  s.sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
    for (const auto& [key, lease] : state.upstream) add(key.node);
    for (const auto& [key, lease] : state.consumed) add(key.node);
  });
  s.sensing.relay->with([&](const std::optional<sensing::RelayState>& relay) {
    if (!relay) return;
    for (const auto& [key, registration] : relay->deliveries.registrations) add(key.node);
  });
  return nodes;
}

// Takes the departed peer's downstream subscriptions out of the relay's delivery table and cleans
// what they held up. The caller holds the relay state's mutex and has checked it is present.
std::vector<sensing::StreamChange> drain_deliveries(sensing::RelayState& relay, uint64_t departed, MonoTime now) {
  sensing::DeliveryTable& d = relay.deliveries;
  const std::vector<sensing::SensingKey> held = d.subscriptions.streams_held(sensing::SensingSubscriber::peer(departed));
  std::vector<sensing::StreamChange> drained = d.subscriptions.drain_peer(departed, now);
  for (const auto& [key, change] : drained) {
    if (change.kind == sensing::IntervalChange::Kind::Set) {
      if (auto reg = d.registrations.find(key); reg != d.registrations.end()) {
        reg->second.continuity.set_interval(change.interval);
      }
      continue;
    }
    sensing::retire_relayed_stream(relay, key, now);
  }
  // The pacing states of the streams the peer held; the others' lapsed ones go with the sensing tick.
  for (const auto& key : held) d.prune_states(key, now);
  return drained;
}

// The peer's own subscriptions, then this node's relay subscriptions to the streams it served.
std::vector<sensing::StreamChange> drain_node_table(sensing::SensingTable& table, uint64_t departed, MonoTime now) {
  std::vector<sensing::StreamChange> drained = table.drain_peer(departed, now);
  const sensing::SensingSubscriber relay = sensing::SensingSubscriber::relay();
  std::vector<sensing::Key32> served;
  for (const auto& key : table.node_streams_held(departed, relay)) served.push_back(key.interest_key);
  for (const auto& interest_key : served) {
    for (auto& change : table.drain_matching(interest_key, departed, relay, now)) drained.push_back(std::move(change));
  }
  return drained;
}

// This node's own relay subscription follows a relayed stream whose downstream interval the
// departure moved: refreshed at the new interval (its upstream lease re-timed), or withdrawn when
// nobody downstream is left.
void move_relay_subscription(const PeerEventHookState& s, const sensing::StreamChange& moved, MonoTime now) {
  const sensing::SensingSubscriber relay = sensing::SensingSubscriber::relay();
  if (moved.change.kind == sensing::IntervalChange::Kind::Set) {
    const auto [outcome, effective, local] =
        s.sensing.table->upsert(moved.key, relay, moved.change.interval, s.sensing_interval_cap, s.sensing_root, now);
    if (outcome.kind == sensing::UpsertOutcome::Kind::Accepted && effective) {
      s.sensing.delivery->set_upstream_interval(moved.key, effective);
    }
    return;
  }
  const std::vector<sensing::StreamChange> withdrawn =
      s.sensing.table->drain_matching(moved.key.interest_key, moved.key.node, relay, now);
  if (s.requeue_continuity) {
    for (const auto& change : withdrawn) s.requeue_continuity(change);
  }
}

void drain_sensing(const PeerEventHookState& s, uint64_t departed, MonoTime now) {
  const std::vector<sensing::StreamChange> drained =
      s.sensing.table->with([&](sensing::SensingTable& table) { return drain_node_table(table, departed, now); });
  if (s.requeue_continuity) {
    for (const auto& change : drained) s.requeue_continuity(change);
  }
  const std::vector<sensing::StreamChange> delivered =
      s.sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
        if (!relay) return std::vector<sensing::StreamChange>{};
        return drain_deliveries(*relay, departed, now);
      });
  for (const auto& change : delivered) move_relay_subscription(s, change, now);
}

void end_node_sensing(const PeerEventHookState& s, uint64_t n) {
  (void)end_peer_subscriptions(*s.sensing.table, *s.sensing.delivery, n, kDepartureReason);
  end_peer_deliveries(*s.sensing.relay, n, kDepartureReason);
}

// Ends the subscriptions and deliveries of every serving node cut off by the departures: the
// departed nodes themselves unless `departed_done` (their own were ended when they went), nodes
// whose preferred address is the session address of one of them, and nodes with no address and
// no live session. One walk of the serving nodes, whatever the number of departures.
void end_cut_off_nodes(const PeerEventHookState& s, std::span<const Departure> departures, bool departed_done) {
  std::unordered_set<uint64_t> departed;
  std::unordered_set<PeerAddr> addrs;
  for (const Departure& d : departures) {
    departed.insert(d.node);
    if (d.session_addr) addrs.insert(*d.session_addr);
  }
  const SessionAddrFn session_addr = [sessions = s.sessions.table](uint64_t n) {
    return session_addr_of(*sessions, n);
  };
  const std::vector<uint64_t> nodes = subscribed_nodes(s);
  if (s.cut_offs) s.cut_offs->count_tested(nodes.size());
  for (uint64_t n : nodes) {
    bool cut_off = departed.contains(n);
    if (cut_off && departed_done) continue;
    if (!cut_off) {
      if (auto best = s.addresses.book->best_addr(n)) {
        cut_off = addrs.contains(*best);
      } else {
        cut_off = !has_live_session_addr(session_addr, *s.sessions.address_index, nullptr, n);
      }
    }
    if (cut_off) end_node_sensing(s, n);
  }
}

// Whether the departed session's address leads to a session again: another node's, or the
// departed node's next one.
bool held_again(const PeerEventHookState& s, const Departure& d) {
  const std::optional<uint64_t> holder = s.sessions.address_index->get(*d.session_addr);
  if (!holder) return false;
  if (*holder != d.node) return true;
  const std::optional<SessionTableEntry> current = s.sessions.table->get(d.node);
  return current && current->session->session_id() != d.session_id;
}

// The checks of departures that waited for the teardown: the nodes they cut off (the session
// addresses a session holds again by now lead somewhere, and lead nobody off), then the
// address-book candidates that lead through them.
void check_deferred(const PeerEventHookState& s, std::span<const Departure> waited) {
  if (s.sensing_enabled) {
    std::vector<Departure> departures(waited.begin(), waited.end());
    for (Departure& d : departures) {
      if (d.session_addr && held_again(s, d)) d.session_addr.reset();
    }
    end_cut_off_nodes(s, departures, true);
    if (s.capabilities.generation) raise_generation(*s.capabilities.generation);
  }
  std::vector<PeerAddressResolver::TakenSession> taken;
  for (const Departure& d : waited) {
    if (d.peer_addr) taken.push_back({d.node, d.session_id, *d.peer_addr});
  }
  (void)s.addresses.resolver->sessions_taken(taken);
}

// Ends the subscriptions and deliveries of every node cut off by the departure (at once, or when
// `deferred` the departed node's own now and the others' at the next teardown), then hands the
// departed peer's sensing subscriptions to the drain and raises the capability generation.
void end_cut_off_sensing(const PeerEventHookState& s, const Departure& departure, bool deferred) {
  const MonoTime now = s.clock->now();
  if (deferred) {
    end_node_sensing(s, departure.node);
  } else {
    end_cut_off_nodes(s, std::span(&departure, 1), false);
  }
  drain_sensing(s, departure.node, now);
  if (s.capabilities.generation) raise_generation(*s.capabilities.generation);
}

// Which run of the peer an event names (see the header).
enum class Run : uint8_t {
  Lost,       // the run whose session was lost: everything of it goes
  LivesOn,    // the lost session's run lives on: what the node learnt of the peer since stays
  Replaced,   // a later run holds the peer's session, or was heard since the sweep: nothing goes
  Restarted,  // the sweep lost a session the connect scheduler is to replace: reported when taken
};

// The run of a peer whose session, dialled with another Noise key than the one it now announces,
// the node takes away: it restarted elsewhere and lives on when another peer brought that key
// (what the peer says of itself on the session proves nothing).
Run restarted_run(const PeerEventHookState& s, uint64_t p) {
  const std::optional<uint64_t> via = s.capabilities.index->noise_key_via(p);
  return via && *via != p ? Run::LivesOn : Run::Lost;
}

Run run_of(const PeerEventHookState& s, const PeerEvent& event) {
  const uint64_t p = event.node_id;
  const std::shared_ptr<const PeerTable> peers = s.peers.lock();
  const std::optional<PeerEntry> entry = peers ? peers->get(p) : std::nullopt;
  // Heard again since the sweep. A session the node takes away itself says nothing of that: its
  // peer's entry is alive (the install noted it) or held dead since a sweep that reported another
  // session's loss.
  if (!event.session_taken && entry && entry->state != PeerState::Dead) return Run::Replaced;
  if (const std::optional<SessionTableEntry> current = s.sessions.table->get(p)) {
    const uint64_t current_id = current->session->session_id();
    if (event.session_id != 0 && current_id != event.session_id) return Run::Replaced;
    if (!current->remote_static_unknown()) {
      const std::optional<NoiseKey> announced = s.capabilities.index->announced_noise_key(p);
      if (announced && *announced != current->remote_static) {
        // The peer restarted elsewhere. A session the sweep lost is replaced by the connect
        // scheduler's dial of the key announced, or reported when the node takes it away. One the
        // node takes away is gone with no later session to stand in for it: this is its departure.
        if (event.session_taken) return event.session_id == current_id ? restarted_run(s, p) : Run::Replaced;
        // A sweep's event that names no session leaves none reported: the taking reports it.
        return event.session_id != 0 ? Run::Restarted : Run::Replaced;
      }
    }
  }
  // An announcement of it another peer brought, taken after its last heartbeat here: it lives on
  // (restarted, or reached through others), and what the node learnt of it is newer than the
  // session lost. Its own copies prove nothing: a peer that sends its announcement on the session
  // and falls silent is lost like any other. An entry an install made, with no heartbeat ever
  // counted, has no last heartbeat to compare: the announcements that follow every new session
  // came after it from the same run.
  if (entry && entry->heartbeats > 0 && s.capabilities.index->relayed_since(p, entry->last_seen)) return Run::LivesOn;
  return Run::Lost;
}

// The peer as a way back, read before its entries leave: only a peer that was vouched (its key
// binding came from a verified announcement or an identity proof). Anyone holding the mesh key
// can open a session under any node id; such a peer never had entries to come back to.
void note_way_back(const PeerEventHookState& s, const PeerEvent& event) {
  if (!s.way_back) return;
  const uint64_t p = event.node_id;
  if (!s.identity.bindings->entity_of(p)) return;
  const std::optional<SessionTableEntry> session = s.sessions.table->get(p);
  std::optional<NoiseKey> key;
  if (session && !session->remote_static_unknown()) key = session->remote_static;
  if (!key) key = s.capabilities.index->announced_noise_key(p);
  PeerAddr addr = session ? session->route.addr : event.address;
  if (const std::optional<wire::SocketAddr> announced = s.capabilities.index->announced_addr(p)) {
    addr = PeerAddr::direct(*announced);
  }
  s.way_back->note_lost(p, addr, key);
}

void check_state(const PeerEventHookState& s) {
  const bool complete = s.clock && s.sessions.table && s.sessions.address_index && s.sessions.departures &&
                        s.sessions.per_peer && s.addresses.book && s.addresses.resolver && s.routes.state &&
                        s.org_routing.entity_index && s.org_routing.record_index && s.identity.challenges &&
                        s.identity.bindings && s.channels.roster && s.channels.guard && s.channels.accepted_chains &&
                        s.subnets.peer_subnets && s.subnets.admission_challenges && s.subnets.admitted &&
                         s.capabilities.index && s.sensing.table && s.sensing.delivery && s.sensing.relay;
  if (!complete) bug("peer event hook built without one of its tables");
}

// The departure of the run the event names (not a replaced one): what goes, as the header says.
// `taken_at`: where a session the node took away was, should the peer-address map hold it no more.
void depart(const PeerEventHookState& s, const PeerEvent& event, Run run, std::optional<PeerAddr> taken_at) {
  const uint64_t p = event.node_id;
  const bool lost = run == Run::Lost;
  if (lost) note_way_back(s, event);

  // A session the node takes away itself: what other nodes' entries say of the peer is looked
  // at by the next teardown.
  const bool deferred = event.session_taken && s.cut_offs;
  std::optional<PeerAddr> peer_addr = s.addresses.peer_addrs ? s.addresses.peer_addrs->get(p) : std::nullopt;
  if (!peer_addr) peer_addr = taken_at;
  const Departure departure{p, event.session_id, session_addr_of(*s.sessions.table, p), peer_addr};
  if (s.sensing_enabled) end_cut_off_sensing(s, departure, deferred);

  if (deferred) {
    s.cut_offs->defer(departure);
  } else {
    s.addresses.resolver->peer_down(p, event.session_id, event.incarnation);
  }

  // What the peer held by way of the lost session, and of a lost run what the node learnt of it,
  // unless a session installed since holds the peer by now: what is made on that one stays.
  // Kept until the end, so the handles outlive every table that named them.
  std::vector<channel::Subscription> subscriptions =
      remove_departed_state(s.sessions, s.channels, s.subnets, s.identity, s.org_routing, s.capabilities.index.get(),
                            s.forget_announcements, p, event.session_id, lost ? LearntGoes::Yes : LearntGoes::No);

  s.sessions.departures->record(p);

  if (s.accept_adjacency_reports && s.adjacency_report) s.adjacency_report(p);

  s.routes.state->links().remove_link(NodeKey::from_node_id(s.node_id), NodeKey::from_node_id(p));

  subscriptions.clear();
}

}  // namespace

PeerHook make_peer_event_hook(PeerEventHookState state) {
  check_state(state);
  auto shared = std::make_shared<const PeerEventHookState>(std::move(state));
  if (shared->cut_offs) {
    shared->cut_offs->install([weak = std::weak_ptr<const PeerEventHookState>(shared)](std::span<const Departure> d) {
      if (const auto s = weak.lock()) check_deferred(*s, d);
    });
  }
  return [shared](const PeerEvent& event) {
    if (event.kind != PeerEvent::Kind::Down) return;
    const PeerEventHookState& s = *shared;
    const Run run = run_of(s, event);
    if (run == Run::Replaced) return;
    if (run != Run::Restarted) return depart(s, event, run, std::nullopt);
    // The sweep's report goes back to the peer table: the node's taking the session away reports
    // the loss, unless a session of the peer replaced it by then. A taking that came while the
    // report was held left it here: reported now, as a session taken.
    const std::shared_ptr<PeerTable> peers = s.peers.lock();
    if (!peers || !peers->hold_report(event.node_id, event.session_id)) return;
    PeerEvent taken = event;
    taken.session_taken = true;
    depart(s, taken, restarted_run(s, event.node_id), event.address);
  };
}

}  // namespace qel::mesh
