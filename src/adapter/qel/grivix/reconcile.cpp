/*
 * Runs one reconcile pass at a given instant. A Pass object keeps references to the loop and its
 * state, the local node id and the instant, and each rule method appends actions to the shared
 * `out` vector. `reconcile` calls the rules in a fixed order, so chains recorded in `evicted_` by
 * earlier rules hold back later evictions of the same chain. After the rules, `bookkeeping` writes
 * back into the state from the collected actions. The forced eviction and cutover queues are
 * cleared whether or not the pass ran.
 */
#include "src/adapter/qel/grivix/reconcile.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace qel::grivix {
namespace {

using A = GrivixAction;

// A status equal to 1 or to kDaemonRunning counts as live. Only live daemons get a stop when their
// intent says stop or they are placed on another node.
bool is_live(const DaemonRecord& r) { return r.status == 1 || r.status == kDaemonRunning; }
bool is_down(const DaemonRecord& r) { return r.status == kDaemonDown; }

// Returns the map's keys in ascending order, so the rules that use it emit actions in key order
// whatever order the map itself iterates in.
template <typename Map>
std::vector<uint64_t> sorted_keys(const Map& map) {
  std::vector<uint64_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

class Pass {
 public:
  Pass(GrivixEventLoop& loop, MonoTime now)
      : loop_(loop), state_(loop.state), local_(loop.local_node()), now_(now) {}

  // Handles each daemon intent in turn. Placed on another node or marked stop: stop it if it is
  // live. No record: start it. Down with a backoff instant still ahead: emit ApplyBackoff once per
  // distinct instant. Down with the backoff passed: start it. Example: if until is now+5s and
  // restart_backoff_emitted already holds that instant, nothing is emitted; at the first tick
  // after it, StartDaemon.
  void daemons() {
    for (const auto& [key, stop] : loop_.daemon_intents) {
      const auto record = state_.daemons.find(key);
      const DaemonRecord* r = record == state_.daemons.end() ? nullptr : &record->second;
      const auto placed = loop_.daemon_placements.find(key);
      if ((placed != loop_.daemon_placements.end() && placed->second != local_) || stop) {
        if (r && is_live(*r)) stop_daemon(key);
        continue;
      }
      if (!r) {
        out.push_back(A{A::StartDaemon{key.name, key.id}});
        continue;
      }
      // Any record that is not down is left as it is.
      if (!is_down(*r)) continue;
      const auto until = r->lifecycle.until();
      if (until && *until > now_) {
        const auto emitted = state_.restart_backoff_emitted.find(key);
        if (emitted == state_.restart_backoff_emitted.end() || emitted->second != *until) {
          out.push_back(A{A::ApplyBackoff{key.name, key.id, *until}});
        }
        continue;
      }
      out.push_back(A{A::StartDaemon{key.name, key.id}});
    }
  }

  // Acts only on chains this node leads, and emits at most one eviction per chain per pass.
  // `evicted_` then keeps replica_counts and the heat step from adding a second eviction for that
  // chain.
  void forced_evictions() {
    // With no leaders known, leads() is false for every chain, so the loop would emit nothing;
    // reconcile still clears the queue afterwards.
    if (state_.chain_leaders.empty()) return;
    for (const auto& [chain, victim] : state_.pending_evictions) {
      if (!leads(chain) || evicted_.contains(chain)) continue;
      out.push_back(A{A::RequestEviction{chain, victim}});
      evicted_.insert(chain);
    }
  }

  // Each cutover the node leads requests placement on its target, passing every current holder
  // except the target. Unlike evictions, it does not mark `evicted_`.
  void forced_cutovers() {
    if (state_.chain_leaders.empty()) return;
    for (const auto& [chain, target] : state_.pending_cutovers) {
      if (!leads(chain)) continue;
      std::vector<uint64_t> others;
      if (const auto holders = state_.chain_holders.find(chain); holders != state_.chain_holders.end()) {
        for (const uint64_t h : holders->second) {
          if (h != target) others.push_back(h);
        }
      }
      out.push_back(A{A::RequestPlacement{target, std::move(others), chain}});
    }
  }

  // Local intents act whether or not this node leads. An intent equal to kDropLocalReplica drops a
  // replica held here, and an intent with its low bit clear pulls a missing one from the first
  // holder that is not this node. A chain with no holder entry, or held only by this node, yields
  // nothing.
  void local_replicas() {
    if (loop_.desired_local_replicas.empty() || state_.chain_holders.empty()) return;
    for (const uint64_t chain : sorted_keys(loop_.desired_local_replicas)) {
      const auto holders = state_.chain_holders.find(chain);
      if (holders == state_.chain_holders.end()) continue;
      const uint8_t intent = loop_.desired_local_replicas.at(chain);
      const bool held_here = holders->second.contains(local_);
      if (held_here && intent == kDropLocalReplica) {
        out.push_back(A{A::DropReplica{chain}});
      } else if (!held_here && (intent & 1) == 0) {
        const auto source = std::find_if(holders->second.begin(), holders->second.end(),
                                         [this](uint64_t h) { return h != local_; });
        if (source != holders->second.end()) out.push_back(A{A::PullReplica{chain, *source}});
      }
    }
  }

  // Only the leader compares the holder count with its target. Fewer holders gives one placement
  // request carrying the current holders, and more gives a single eviction of the first holder
  // unless the chain already has one this pass. Example: target 3 with holders {4, 9} gives
  // RequestPlacement with {4, 9}; five holders give exactly one RequestEviction this pass.
  void replica_counts() {
    if (loop_.replica_targets.empty() || state_.chain_leaders.empty()) return;
    for (const uint64_t chain : sorted_keys(loop_.replica_targets)) {
      if (!leads(chain)) continue;
      const uint32_t target = loop_.replica_targets.at(chain);
      const auto holders = state_.chain_holders.find(chain);
      if (holders == state_.chain_holders.end()) {
        if (target != 0) out.push_back(A{A::RequestPlacement{std::nullopt, {}, chain}});
        continue;
      }
      const auto n = static_cast<uint32_t>(holders->second.size());
      if (n < target) {
        out.push_back(A{A::RequestPlacement{std::nullopt, {holders->second.begin(), holders->second.end()}, chain}});
      } else if (n > target && !evicted_.contains(chain) && !holders->second.empty()) {
        out.push_back(A{A::RequestEviction{chain, *holders->second.begin()}});
        evicted_.insert(chain);
      }
    }
  }

  // Picks peers whose RTT is strictly above rtt_avoid_threshold, sorted by node id, and skips any
  // already on the avoid list.
  void slow_peers() {
    const auto threshold = loop_.config->rtt_avoid_threshold;
    std::vector<std::pair<uint64_t, wire::Duration>> slow;
    for (const auto& [node, rtt] : state_.node_rtt) {
      if (rtt > threshold) slow.emplace_back(node, rtt);
    }
    std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [node, rtt] : slow) {
      if (state_.avoid_list.contains(node)) continue;
      out.push_back(A{A::MarkAvoid{fmt::format("rtt-degradation: {} ms", duration_millis(rtt)),
                                   loop_.config->avoid_ttl, node}});
    }
  }

  // Moves this node's maintenance state one step. Entering commits Maintenance once the node holds
  // no chain and every daemon is down (an empty daemon table counts as all down), or DrainFailed
  // once a set deadline has passed. Exiting commits Recovery once every daemon runs and is healthy
  // or has no health report. Recovery commits Active after recovery_period. Other states emit
  // nothing.
  void maintenance() {
    using M = NodeMaintenanceState;
    const auto commit = [this](MaintenanceTarget target) {
      out.push_back(A{A::CommitMaintenanceTransition{std::move(target), local_}});
    };
    const auto all_daemons = [this](auto pred) {
      return std::all_of(state_.daemons.begin(), state_.daemons.end(), [&](const auto& e) { return pred(e.second); });
    };
    std::visit(Overloaded{
                   [&](const M::EnteringMaintenance& m) {
                     const bool holds_nothing =
                         std::none_of(state_.chain_holders.begin(), state_.chain_holders.end(),
                                      [this](const auto& e) { return e.second.contains(local_); });
                     if (holds_nothing && all_daemons(is_down)) {
                       commit(MaintenanceTarget{MaintenanceTarget::Maintenance{}});
                     } else if (m.deadline && now_ >= *m.deadline) {
                       commit(MaintenanceTarget{MaintenanceTarget::DrainFailed{
                           fmt::format("drain deadline elapsed after {}ms", millis_between(m.started, now_))}});
                     }
                   },
                   [&](const M::ExitingMaintenance&) {
                     const bool ready = all_daemons([](const DaemonRecord& r) {
                       return r.status == kDaemonRunning &&
                              (!r.health || std::holds_alternative<DaemonHealth::Healthy>(r.health->body));
                     });
                     if (ready) commit(MaintenanceTarget{MaintenanceTarget::Recovery{}});
                   },
                   [&](const M::Recovery& m) {
                     if (elapsed_between(m.since, now_) >= loop_.config->recovery_period) {
                       commit(MaintenanceTarget{MaintenanceTarget::Active{}});
                     }
                   },
                   [](const auto&) {},
               },
               state_.maintenance.body);
  }

  // Passes `evicted_` and `out` to the heat step, so it can see which chains already have an
  // eviction this pass, and anything it appends is bookkept like the other actions.
  void heat(HeatProvider& provider) {
    heat_evictions(loop_.heat, state_, *loop_.config, now_, provider, evicted_, out);
  }

  // Records what this pass emitted: the last eviction instant per chain, avoid entries expiring at
  // now + ttl (now if that sum is out of range), and the backoff instant already announced per
  // daemon. That last record is what stops daemons() from repeating ApplyBackoff.
  void bookkeeping() {
    for (const auto& action : out) {
      std::visit(Overloaded{
                     [&](const A::RequestEviction& a) { state_.chain_last_eviction[a.chain] = now_; },
                     [&](const A::MarkAvoid& a) {
                       state_.avoid_list[a.node] = AvoidEntry{a.reason, checked_add(now_, a.ttl).value_or(now_)};
                     },
                     [&](const A::ApplyBackoff& a) { state_.restart_backoff_emitted[DaemonKey{a.name, a.id}] = a.until; },
                     [](const auto&) {},
                 },
                 action.body);
    }
  }

  std::vector<GrivixAction> out;

 private:
  // True only when the leader table names this node for the chain.
  bool leads(uint64_t chain) const {
    const auto it = state_.chain_leaders.find(chain);
    return it != state_.chain_leaders.end() && it->second == local_;
  }

  void stop_daemon(const DaemonKey& key) {
    out.push_back(A{A::StopDaemon{key.name, key.id, std::string(kIntentStopReason),
                                  checked_add(now_, kIntentStopGrace).value_or(now_)}});
  }

  GrivixEventLoop& loop_;
  GrivixState& state_;
  uint64_t local_;
  MonoTime now_;
  std::set<uint64_t> evicted_;  // chains given a request_eviction this pass
};

}  // namespace

std::vector<GrivixAction> reconcile(GrivixEventLoop& loop, MonoTime now, HeatProvider* heat_provider) {
  GrivixState& state = loop.state;
  if (state.frozen_at(now)) {
    state.pending_evictions.clear();
    state.pending_cutovers.clear();
    return {};
  }
  // The order matters. Forced evictions come before replica_counts and heat so `evicted_` limits
  // them, and bookkeeping comes last so it sees every action.
  Pass pass(loop, now);
  pass.daemons();
  pass.forced_evictions();
  pass.forced_cutovers();
  pass.local_replicas();
  pass.replica_counts();
  pass.slow_peers();
  pass.maintenance();
  if (heat_provider) pass.heat(*heat_provider);
  pass.bookkeeping();
  state.pending_evictions.clear();
  state.pending_cutovers.clear();
  return std::move(pass.out);
}

}  // namespace qel::grivix
