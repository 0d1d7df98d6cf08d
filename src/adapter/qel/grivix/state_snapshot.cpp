/*
 * Turns the runtime state into a reader-facing snapshot at one instant `now`, turning each stored
 * instant into milliseconds with millis_between: from the instant to now for ages, and from now to
 * the instant for remaining times. Journal rows pass straight through from the inputs. The two
 * visitor helpers map the maintenance and daemon lifecycle variants. Several per-chain and
 * per-node maps merge into one view per key, each view created by operator[] the first time its
 * key is touched.
 */
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"

#include <algorithm>

namespace qel::grivix {

namespace {

MaintenanceView maintenance_view(const NodeMaintenanceState& state, MonoTime now) {
  using S = NodeMaintenanceState;
  using V = MaintenanceView;
  const auto since = [now](MonoTime t) { return millis_between(t, now); };
  return std::visit(Overloaded{
                        [](const S::Active&) { return V{V::Active{}}; },
                        [&](const S::EnteringMaintenance& s) {
                          std::optional<uint64_t> remaining;
                          // With no deadline the field stays empty rather than 0.
                          if (s.deadline) remaining = millis_between(now, *s.deadline);
                          return V{V::EnteringMaintenance{remaining, since(s.started)}};
                        },
                        [&](const S::Maintenance& s) { return V{V::Maintenance{since(s.since)}}; },
                        [&](const S::ExitingMaintenance& s) { return V{V::ExitingMaintenance{since(s.since)}}; },
                        [&](const S::DrainFailed& s) { return V{V::DrainFailed{s.reason, since(s.at)}}; },
                        [&](const S::Recovery& s) { return V{V::Recovery{since(s.since)}}; },
                    },
                    state.body);
}

DaemonLifecycleView lifecycle_view(const DaemonLifecycleState& state, MonoTime now) {
  using S = DaemonLifecycleState;
  using V = DaemonLifecycleView;
  return std::visit(Overloaded{
                        [](const S::Idle&) { return V{V::Idle{}}; },
                        [&](const S::BackingOff& s) { return V{V::BackingOff{millis_between(now, s.until)}}; },
                        [&](const S::CrashLooping& s) { return V{V::CrashLooping{millis_between(now, s.until)}}; },
                    },
                    state.body);
}

uint64_t since_ms(const DaemonRecord& record, MonoTime now) {
  uint64_t since = record.started_at ? millis_between(*record.started_at, now) : 0;
  // A down daemon with a stop or crash counts from the later of the two. `last` starts at the
  // stop, or at MonoTime::min() if there is none, so a lone crash wins and a crash at the same
  // instant replaces the stop. For example, stopped at 200, crashed at 150 and now 500 gives 300.
  if (record.status == kDaemonDown && (record.stopped_at || record.crashed_at)) {
    MonoTime last = record.stopped_at.value_or(MonoTime::min());
    if (record.crashed_at && *record.crashed_at >= last) last = *record.crashed_at;
    since = millis_between(last, now);
  }
  return since;
}

}  // namespace

GrivixStateSnapshot build_state_snapshot(const SnapshotInputs& in) {
  const GrivixState& state = in.state;
  const MonoTime now = in.now;
  GrivixStateSnapshot out;

  if (state.freeze_until) out.freeze_remaining_ms = millis_between(now, *state.freeze_until);
  out.failures = in.failures;
  out.maintenance = maintenance_view(state.maintenance, now);

  std::vector<ActionView> actions;
  actions.reserve(state.action_log.size());
  for (const QueuedAction& queued : state.action_log) {
    actions.push_back(ActionView{queued.action.kind_name(), queued.action_id, millis_between(queued.stamped_at, now)});
  }
  // The rows move into one shared array, which every copy of the snapshot then shares.
  out.recent_actions = SharedRows<ActionView>(std::move(actions));
  out.audit = in.audit;
  out.logs = in.logs;
  out.migrations = in.migrations;

  // Each daemon's host is recorded as the local node.
  for (const auto& [key, record] : state.daemons) {
    out.daemons.emplace(key, DaemonView{lifecycle_view(record.lifecycle, now), key.name, record.health,
                                        in.local_node, since_ms(record, now), record.restart_count, record.status});
  }

  for (const auto& [chain, holders] : state.chain_holders) {
    // The leader is looked up only for chains that have holders, so a chain with only a leader
    // gets no row.
    ChainView& view = out.chains[chain];
    if (auto it = state.chain_leaders.find(chain); it != state.chain_leaders.end()) view.leader = it->second;
    view.holders.assign(holders.begin(), holders.end());  // a std::set: already ascending
  }
  // A chain with a target but no holders gets a fresh view holding only `target`.
  for (const auto& [chain, target] : in.replica_targets) out.chains[chain].target = target;

  // The node map holds the peers. This node's own maintenance state is `maintenance` above;
  // a record of it here (an operator's enter_maintenance names the local node, and apply files
  // that under node_maintenance like any other node) would make readers list it a second time.
  const auto peer = [&in](uint64_t node) { return node != in.local_node; };
  // A node found in any of the four maps gets one NodeView, with the fields it lacks left at their
  // defaults.
  for (const auto& [node, rtt] : state.node_rtt) {
    if (peer(node)) out.nodes[node].rtt_ms = duration_millis(rtt);
  }
  for (const auto& [node, health] : state.node_health) {
    if (peer(node)) out.nodes[node].health = health;
  }
  for (const auto& [node, index] : state.node_maintenance) {
    if (peer(node)) out.nodes[node].maintenance = index;
  }
  for (const auto& [node, report] : state.node_reports) {
    if (peer(node)) out.nodes[node].report = report;
  }

  // Here `peer` is the structured binding, which shadows the lambda, so the avoid list is copied
  // without the local-node filter.
  for (const auto& [peer, entry] : state.avoid_list) {
    out.avoid.emplace(peer, AvoidView{entry.reason, millis_between(now, entry.until)});
  }
  out.instance_id = in.instance_id;
  return out;
}

}  // namespace qel::grivix
