/*
 * Each event variant maps to one edit of the state's tables, done inline or in a private helper.
 * Only `Tick` advances `now`; admin commands take their time from `now_or`, so a command applied
 * between ticks is stamped with the last tick's time. Maintenance is tracked twice:
 * node_maintenance holds every node's last state index, and `maintenance` holds the local node's
 * full state, which only moves when the local node is named.
 */
#include "src/adapter/qel/grivix/state.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"

#include <algorithm>
#include <type_traits>

namespace qel::grivix {

void GrivixState::apply(const GrivixEvent& event, uint64_t local_node, const Clock& clock) {
  using E = GrivixEvent;
  std::visit(
      Overloaded{
          [&](const E::Tick&) { tick(clock.now()); },
          [&](const E::ChainHolderChanged& e) {
            // Ops 1 and 2 remove the node from the chain's holders; any other value inserts it,
            // creating the set if needed.
            if (e.op == 1 || e.op == 2) {
              if (auto it = chain_holders.find(e.chain); it != chain_holders.end()) it->second.erase(e.node);
            } else {
              chain_holders[e.chain].insert(e.node);
            }
          },
          [&](const E::DaemonEvent& e) { daemon_event(e); },
          [&](const E::NodeRtt& e) { node_rtt[e.node] = e.rtt; },
          [&](const E::NodeHealth& e) { node_health[e.node] = e.health; },
          [&](const E::Admin& e) { admin(e.command, local_node, now_or(clock)); },
          [&](const E::MemberChanged& e) {
            if (e.add) {
              MemberList& list = member_lists[e.key];
              // The tag is overwritten even when the member is already listed; members are never
              // duplicated.
              list.tag = e.tag;
              if (std::find(list.members.begin(), list.members.end(), e.member) == list.members.end()) {
                list.members.push_back(e.member);
              }
            } else if (auto it = member_lists.find(e.key); it != member_lists.end()) {
              // Removing the last member leaves an empty list in the map.
              std::erase(it->second.members, e.member);
            }
          },
          [&](const E::ChainLeaderChanged& e) {
            if (e.leader) {
              chain_leaders[e.chain] = *e.leader;
            } else {
              chain_leaders.erase(e.chain);
            }
          },
          [&](const E::ReplicaDropped& e) {
            chain_leaders.erase(e.chain);
            if (auto it = chain_holders.find(e.chain); it != chain_holders.end()) it->second.erase(e.node);
          },
          [&](const E::ReplicaPlaced& e) {
            chain_holders[e.chain].insert(e.node);
            // Placing a replica also makes that node the chain's leader.
            chain_leaders[e.chain] = e.node;
          },
          [&](const E::MaintenanceTransition& e) { maintenance_transition(e, local_node); },
          // Verified and converted by the commit path before they reach the state; journal and
          // intent events feed the loop's own tables.
          [](const E::IceProposal&) {},
          [](const E::SignedAdmin&) {},
          [](const E::Log&) {},
          [](const E::ReplicaTarget&) {},
          [](const E::DaemonIntent&) {},
          [](const E::LocalReplicaIntent&) {},
      },
      event.body);
}

void GrivixState::tick(MonoTime at) {
  now = at;
  // Entries due exactly at `at` expire, matching frozen_at, which is already false at
  // freeze_until.
  std::erase_if(avoid_list, [at](const auto& entry) { return entry.second.until <= at; });
  for (auto& [key, record] : daemons) {
    // Any daemon whose lifecycle deadline has passed goes back to Idle.
    if (const auto until = record.lifecycle.until(); until && *until <= at) record.lifecycle.body = DaemonLifecycleState::Idle{};
  }
  if (freeze_until && *freeze_until <= at) freeze_until.reset();
}

void GrivixState::daemon_event(const GrivixEvent::DaemonEvent& e) {
  // An event for an unknown daemon creates its record with default fields.
  DaemonRecord& record = daemons[DaemonKey{e.name, e.id}];
  switch (e.kind) {
    case DaemonEventKind::Started:
      record.status = kDaemonRunning;
      record.started_at = e.at;
      record.stable_run_test(e.at);
      record.last_started = e.at;
      record.lifecycle.body = DaemonLifecycleState::Idle{};
      break;
    case DaemonEventKind::Stopped:
      record.status = kDaemonDown;
      record.stopped_at = e.at;
      record.stable_run_test(e.at);
      record.lifecycle.body = DaemonLifecycleState::Idle{};
      break;
    case DaemonEventKind::Crashed:
      record.status = kDaemonDown;
      record.crashed_at = e.at;
      // A crash records a trip but leaves the lifecycle as it was, unlike start and stop.
      TripCounter::record(record, e.at);
      break;
    case DaemonEventKind::Health:
      record.health = e.health;
      break;
    case DaemonEventKind::RestartCount:
      record.restart_count = e.restart_count;
      break;
  }
}

void GrivixState::admin(const AdminEvent& command, uint64_t local_node, MonoTime at) {
  using A = AdminEvent;
  using M = NodeMaintenanceState;
  std::visit(
      Overloaded{
          [&](const A::EnterMaintenance& c) {
            // Every node's entry is updated, but only the local node's own state machine is moved.
            node_maintenance[c.node] = M::kEnteringMaintenance;
            if (c.node != local_node) return;
            std::optional<MonoTime> deadline;
            // Without drain_for there is no deadline; with one, the deadline saturates instead of
            // overflowing.
            if (c.drain_for) deadline = saturating_add(at, *c.drain_for);
            maintenance.body = M::EnteringMaintenance{deadline, at};
          },
          [&](const A::ExitMaintenance& c) {
            node_maintenance[c.node] = M::kExitingMaintenance;
            const uint8_t current = maintenance.index();
            // Exit only moves the local state from Maintenance or DrainFailed; any other state is
            // kept.
            if (c.node == local_node && (current == M::kMaintenance || current == M::kDrainFailed)) {
              maintenance.body = M::ExitingMaintenance{at};
            }
          },
          [&](const A::ClearAvoidList&) { avoid_list.clear(); },
          [&](const A::FreezeCluster& c) { freeze_until = saturating_add(at, c.ttl); },
          [&](const A::ThawCluster&) { freeze_until.reset(); },
          [&](const A::FlushAvoidLists& c) {
            std::visit(Overloaded{
                           [&](const AvoidScope::Node& s) {
                             // A node-scoped flush clears the list only when it names this node.
                             if (s.node == local_node) avoid_list.clear();
                           },
                           [&](const AvoidScope::Peer& s) { avoid_list.erase(s.peer); },
                           [&](const AvoidScope::Global&) { avoid_list.clear(); },
                       },
                       c.scope.body);
          },
          [&](const A::ForceEvictReplica& c) { pending_evictions.push_back({c.chain, c.victim}); },
          [&](const A::ForceRestartDaemon& c) {
            const DaemonKey key{c.daemon.name, c.daemon.id};
            if (auto it = daemons.find(key); it != daemons.end()) {
              DaemonRecord& record = it->second;
              record.lifecycle.body = DaemonLifecycleState::Idle{};
              // Backoff and trips are reset so the next restart is not delayed.
              record.current_backoff = record.backoff_base;
              record.trips.clear();
            }
            // Erased even when the daemon has no record.
            restart_backoff_emitted.erase(key);
          },
          [&](const A::ForceCutover& c) { pending_cutovers.push_back({c.chain, c.target}); },
          // Audited only, or given their effects by the commit path (DropReplicas, KillMigration).
          [](const A::Drain&) {},
          [](const A::Cordon&) {},
          [](const A::Uncordon&) {},
          [](const A::RestartAllDaemons&) {},
          [](const A::DropReplicas&) {},
          [](const A::InvalidatePlacement&) {},
          [](const A::KillMigration&) {},
      },
      command.body);
}

void GrivixState::maintenance_transition(const GrivixEvent::MaintenanceTransition& e, uint64_t local_node) {
  const uint8_t next = e.state.index();
  // Recorded for any node, whether or not the local step below is allowed.
  node_maintenance[e.node] = next;
  if (e.node != local_node) return;
  const uint8_t current = maintenance.index();
  // A repeat of the current index still replaces the state, which refreshes its fields.
  if (next == current || maintenance_step_allowed(current, next)) maintenance = e.state;
}

}  // namespace qel::grivix
