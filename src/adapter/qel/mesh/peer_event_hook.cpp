/*
 * Builds the hook that tears down a node's per-peer state when a peer goes down.
 * peer_event_hook_state copies table handles, two config flags and the callbacks out of
 * NodeTables. make_peer_event_hook checks that every required table is present and captures the
 * state in one shared pointer; the closure it returns ignores every event kind but Down. On a
 * departure the closure does the following in order: ends sensing for cut-off subscribers when
 * sensing is enabled, tells the resolver, and drops channel, subnet, admission and identity state.
 * It then moves capabilities to the departed store, records the departure, reports adjacency,
 * removes the direct link and erases per-peer entries keyed by the peer.
 */
#include "src/adapter/qel/mesh/peer_event_hook.hpp"

#include "src/adapter/qel/mesh/entity_sources.hpp"
#include "src/adapter/qel/mesh/peer_teardown.hpp"
#include "wire/src/bug.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

// Reason code handed to end_peer_subscriptions and end_peer_deliveries for every node this
// departure cuts off.
constexpr uint8_t kDepartureReason = 0;

// Reads the first 8 bytes of a 32-byte entry id as a little-endian integer: bytes 01 00 00 00 00
// 00 00 00 give node 1. The result is matched against the departed node id.
uint64_t entry_node_id(const std::array<uint8_t, 32>& entry) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(entry[i]) << (8 * i);
  return v;
}

// Stays empty unless with_read runs the callback for an entry of node.
std::optional<PeerAddr> session_addr_of(const SessionTable& sessions, uint64_t node) {
  std::optional<PeerAddr> out;
  sessions.with_read(node, [&](const SessionTableEntry& e) { out = e.route.addr; });
  return out;
}

// Every node that holds a subscription or a delivery registration with this node.
std::vector<uint64_t> subscribed_nodes(const PeerEventHookState& s) {
  std::vector<uint64_t> nodes;
  // The set only removes duplicates. The vector keeps first-seen order, with subscription tables
  // before delivery registrations.
  std::unordered_set<uint64_t> seen;
  auto add = [&](uint64_t n) {
    if (seen.insert(n).second) nodes.push_back(n);
  };
  {
    std::lock_guard lock(s.subscription_tables->mu);
    for (const auto& r : s.subscription_tables->first) add(r.node_id);
    for (const auto& r : s.subscription_tables->second) add(r.node_id);
  }
  {
    std::lock_guard lock(s.delivery->mu);
    // Delivery registrations count only while the delivery table is active.
    if (s.delivery->active != sensing::DeliveryTable::kInactive) {
      for (const auto& [key, registration] : s.delivery->registrations) add(registration.peer);
    }
  }
  return nodes;
}

// Whether any node the interest lists still has an unexpired subscription to it in the delivery
// table's own sensing table.
bool interest_still_wanted(const sensing::DeliveryTable& d, const sensing::InterestKey& interest,
                           const std::vector<uint64_t>& nodes, MonoTime now) {
  // A subscription counts only if it expires strictly after now; one expiring exactly at now is
  // treated as gone.
  for (uint64_t n : nodes) {
    auto it = d.sensing.entries.find(sensing::SensingKey{interest.name, interest.key, n});
    if (it == d.sensing.entries.end()) continue;
    for (const auto& sub : it->second.subscriptions) {
      if (sub.expires > now) return true;
    }
  }
  return false;
}

// Takes the departed peer's subscriptions out of the delivery table's own sensing table and cleans
// what they held up. The caller holds the delivery table's mutex and has checked it is active.
std::vector<sensing::DrainedSensing> drain_deliveries(sensing::DeliveryTable& d, uint64_t departed, MonoTime now) {
  std::vector<sensing::DrainedSensing> drained = d.sensing.drain_peer(departed, now);
  for (const auto& change : drained) {
    // A change carrying an interval keeps its registration and only resets its continuity
    // interval. A change without one removes the registration and subscriber for that key.
    if (change.interval) {
      if (auto reg = d.registrations.find(change.key); reg != d.registrations.end()) {
        reg->second.continuity.set_interval(*change.interval);
      }
      continue;
    }
    d.registrations.erase(change.key);
    d.subscribers.erase(change.key);
    const sensing::InterestKey interest{change.key.name, change.key.key};
    // The interest itself is erased only when no node it lists still holds an unexpired
    // subscription to it.
    if (auto it = d.interests.find(interest);
        it != d.interests.end() && !interest_still_wanted(d, interest, it->second, now)) {
      d.interests.erase(it);
    }
  }
  // This sweeps every subscriber whose sensing entry is missing or expired at now, including ones
  // this departure did not touch.
  std::erase_if(d.subscribers, [&](const auto& kv) {
    const auto sub = d.sensing.subscriber_entry(kv.first, kv.second.kind, kv.second.value);
    return !sub || sub->expires <= now;
  });
  return drained;
}

void drain_sensing(const PeerEventHookState& s, uint64_t departed, MonoTime now) {
  std::vector<sensing::DrainedSensing> drained;
  {
    std::lock_guard lock(s.sensing_table->mu);
    drained = s.sensing_table->table.drain_peer(departed, now);
  }
  // The callbacks run after both mutexes are released, so neither table's lock is held while they
  // execute.
  if (s.requeue_continuity) {
    for (const auto& change : drained) s.requeue_continuity(change);
  }
  std::vector<sensing::DrainedSensing> delivered;
  {
    std::lock_guard lock(s.delivery->mu);
    if (s.delivery->active != sensing::DeliveryTable::kInactive) delivered = drain_deliveries(*s.delivery, departed, now);
  }
  if (s.delivery_follow_up) {
    for (const auto& change : delivered) s.delivery_follow_up(change, now);
  }
}

// Ends the subscriptions and deliveries of every node the departure cuts off, then hands the
// departed peer's sensing subscriptions to the drain and raises the capability generation.
void end_cut_off_sensing(const PeerEventHookState& s, uint64_t departed) {
  // now is read once, so both drains and every expiry test compare against the same moment.
  const MonoTime now = s.clock->now();
  // The departed peer's own session address. A subscriber whose best address equals it is treated
  // as reached through that peer.
  const std::optional<PeerAddr> departed_addr = session_addr_of(*s.sessions, departed);
  const SessionAddrFn session_addr = [sessions = s.sessions](uint64_t n) { return session_addr_of(*sessions, n); };

  for (uint64_t n : subscribed_nodes(s)) {
    // A node is cut off if it is the departed peer, or if its best address is the departed peer's
    // address, or, when the address book has no address for it, if it has no live session address.
    // Example: departed node 7 at address A; node 9 with best address A is cut off, while node 10
    // with best address B is not.
    bool cut_off = n == departed;
    if (!cut_off) {
      if (auto best = s.address_book->best_addr(n)) {
        cut_off = departed_addr && *best == *departed_addr;
      } else {
        cut_off = !has_live_session_addr(session_addr, *s.address_index, nullptr, n);
      }
    }
    if (!cut_off) continue;
    end_peer_subscriptions(*s.subscription_registry, *s.subscription_tables, n, kDepartureReason);
    // The delivery lock is taken per node, after that node's subscriptions are ended, and it is
    // released at the end of each iteration.
    std::lock_guard lock(s.delivery->mu);
    if (s.delivery->active != sensing::DeliveryTable::kInactive) {
      end_peer_deliveries(*s.delivery, *s.subscription_registry, n, kDepartureReason);
    }
  }

  drain_sensing(s, departed, now);
  // Raised only when a generation cell was supplied; check_state does not require one.
  if (s.capability_generation) raise_generation(*s.capability_generation);
}

void remove_identity_binding(const PeerEventHookState& s, uint64_t departed) {
  // The rebuild lock is held across unbind and is moved into refresh_entity_index, so the refresh
  // runs under the same hold. When nothing was unbound, the lock is simply released on return.
  std::unique_lock lock(s.entity_index->rebuild_lock());
  // Unbinding also drops the origin entry for the peer's key when it names the peer.
  if (!s.identity_bindings->unbind(departed)) return;
  refresh_entity_index(std::move(lock), *s.entity_index, *s.record_index, *s.sessions, *s.identity_bindings);
}

void move_capabilities(const PeerEventHookState& s, uint64_t departed) {
  size_t moved = 0;
  {
    // The live table is locked first, then the departed one. Code that takes both locks in the
    // other order could deadlock against this.
    std::unique_lock first(s.capabilities->lock);
    std::unique_lock second(s.departed_capabilities->lock);
    auto node = s.capabilities->nodes.find(departed);
    // A peer with no capability keys returns here; the locks release on return and no generation
    // bump happens.
    if (node == s.capabilities->nodes.end()) return;
    std::vector<behavior::CapabilityEntryKey> keys = std::move(node->second);
    s.capabilities->nodes.erase(node);
    for (const behavior::CapabilityEntryKey& key : keys) {
      auto it = s.capabilities->entries.find(key);
      if (it == s.capabilities->entries.end()) continue;
      // insert_or_assign overwrites any entry the departed table already holds for the key. The
      // find below keeps the peer's key list in that table free of duplicates.
      s.departed_capabilities->entries.insert_or_assign(key, std::move(it->second));
      auto& held = s.departed_capabilities->nodes[departed];
      if (std::find(held.begin(), held.end(), key) == held.end()) held.push_back(key);
      s.capabilities->entries.erase(it);
      ++moved;
      s.capability_stats->departed.fetch_add(1, std::memory_order_relaxed);
      // The CAS loop decrements live but stops at zero instead of wrapping below it;
      // compare_exchange_weak reloads live on each failure.
      uint64_t live = s.capability_stats->live.load(std::memory_order_relaxed);
      while (live > 0 &&
             !s.capability_stats->live.compare_exchange_weak(live, live - 1, std::memory_order_relaxed)) {
      }
    }
    second.unlock();
    first.unlock();
  }
  // The bump happens after both locks are released, and only when at least one entry moved.
  if (moved > 0) s.capabilities->bump_generation();
}

void check_state(const PeerEventHookState& s) {
  const bool complete = s.clock && s.sessions && s.address_index && s.address_book && s.subscription_tables &&
                        s.subscription_registry && s.delivery && s.sensing_table && s.resolver && s.channel_roster && s.channel_guard &&
                        s.peer_subnets && s.admission_challenges && s.admitted && s.identity_challenges &&
                        s.identity_bindings && s.entity_index && s.record_index && s.capabilities &&
                        s.departed_capabilities && s.capability_stats && s.departures && s.route_state && s.per_peer;
  // Checked once when the hook is made, so the closure dereferences these without testing.
  // capability_generation, the two sensing callbacks and adjacency_report are optional.
  if (!complete) bug("peer event hook built without one of its tables");
}

}  // namespace

// The two config flags are copied by value, so a hook already built keeps the values it was made
// with.
PeerEventHookState peer_event_hook_state(const NodeTables& t, AdjacencyReportFn adjacency_report,
                                         SensingRequeueFn requeue_continuity, DeliveryFollowUpFn delivery_follow_up) {
  return PeerEventHookState{
      .node_id = t.node_id,
      .sensing_enabled = t.config.sensing_enabled,
      .accept_adjacency_reports = t.config.accept_adjacency_reports,
      .clock = t.clock,
      .sessions = t.sessions,
      .address_index = t.address_index,
      .address_book = t.address_book,
      .subscription_tables = t.subscription_tables,
      .subscription_registry = t.subscription_registry,
      .delivery = t.delivery,
      .sensing_table = t.sensing_table,
      .requeue_continuity = std::move(requeue_continuity),
      .delivery_follow_up = std::move(delivery_follow_up),
      .capability_generation = t.capability_generation,
      .resolver = t.resolver,
      .channel_roster = t.channel_roster,
      .channel_guard = t.channel_guard,
      .peer_subnets = t.peer_subnets,
      .admission_challenges = t.admission_challenges,
      .admitted = t.admitted,
      .identity_challenges = t.identity_challenges,
      .identity_bindings = t.identity_bindings,
      .entity_index = t.entity_index,
      .record_index = t.record_index,
      .capabilities = t.capability_index,
      .departed_capabilities = t.departed_capabilities,
      .capability_stats = t.capability_stats,
      .departures = t.departure_sequences,
      .adjacency_report = std::move(adjacency_report),
      .route_state = t.route_state,
      .per_peer = t.per_peer,
  };
}

PeerHook make_peer_event_hook(PeerEventHookState state) {
  check_state(state);
  // One immutable state shared by every copy of the returned hook.
  auto shared = std::make_shared<const PeerEventHookState>(std::move(state));
  return [shared](const PeerEvent& event) {
    if (event.kind != PeerEvent::Kind::Down) return;
    const PeerEventHookState& s = *shared;
    const uint64_t p = event.node_id;

    // When sensing is disabled this whole step is skipped, including the capability generation
    // raise.
    if (s.sensing_enabled) end_cut_off_sensing(s, p);

    s.resolver->peer_down(p, event.session_id, event.incarnation);

    // Kept until the end, so the handles outlive every table that named them.
    std::vector<channel::Subscription> subscriptions = s.channel_roster->remove_peer(p);
    s.channel_guard->remove_origin(p);

    s.peer_subnets->with_write(p, [](auto& map, const auto& k) { map.erase(k); });
    s.admission_challenges->remove_peer(p);
    s.admitted->with_write(p, [](auto& map, const auto& k) { map.erase(k); });
    s.identity_challenges->remove_peer(p);
    s.identity_bindings->forget_proof_session(p);

    remove_identity_binding(s, p);
    move_capabilities(s, p);

    s.departures->record(p);

    if (s.accept_adjacency_reports && s.adjacency_report) s.adjacency_report(p);

    // Only the edge between this node and the peer is removed; any other link the route state
    // holds to the peer stays.
    s.route_state->links().remove_link(NodeKey::from_node_id(s.node_id), NodeKey::from_node_id(p));

    // Every shard is visited and empty ones skip the scan. An entry is erased when the first 8
    // bytes of its key id decode to the peer's node id.
    s.per_peer->for_each_shard_write([&](PerPeerTable::Map& map) {
      if (map.empty()) return;
      std::erase_if(map, [&](const auto& kv) { return entry_node_id(kv.first.id) == p; });
    });

    subscriptions.clear();
  };
}

}  // namespace qel::mesh
