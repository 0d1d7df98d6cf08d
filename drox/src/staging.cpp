/*
 * Stages operator verbs: each `stage_*` finds its target from the App's cursors or selection and
 * either opens a confirmation with a finished `ActionRecord` or opens a duration box or node
 * picker. The `staged_*` completions build the record from what those boxes return. Records for
 * ICE verbs get their blast radius from `grivix::blast_radius` over `app.state()` at the moment
 * they are built. Every path that finds no target returns before touching `app.modal`.
 */
#include "drox/src/staging.hpp"

#include "drox/src/app.hpp"
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include <iterator>
#include <utility>

namespace qel::drox {
namespace {

// Sets only verb, node and display label; callers add verb-specific fields.
ActionRecord node_action(const App& app, OperatorVerb verb, uint64_t node) {
  ActionRecord a;
  a.verb = verb;
  a.node = node;
  a.label = node_verb_label(app, node);
  return a;
}

// The blast radius is computed now, over the state copy as it is at staging time, not when the
// verb is sent.
ActionRecord ice_action(const App& app, OperatorVerb verb, grivix::IceAction::Body body) {
  ActionRecord a;
  a.verb = verb;
  a.blast = grivix::blast_radius(app.state(), grivix::IceAction{std::move(body)});
  return a;
}

// Assigning the record replaces whatever modal was open.
void confirm(App& app, ActionRecord action) { app.modal = std::move(action); }

ParamInputModal drain_box(const App& app, uint64_t node) {
  // The duration box opens with "5m" and targets the node under its label.
  return ParamInputModal{std::string(kDrainWindowText), ParamTarget{node_verb_label(app, node), node}, std::nullopt};
}

uint64_t daemons_on(const App& app, uint64_t node) {
  uint64_t n = 0;
  // Counts every daemon in the state copy whose host is `node`.
  for (const auto& [key, d] : app.state().daemons) n += d.host == node ? 1 : 0;
  return n;
}

std::optional<uint64_t> chain_under_cursor(const App& app) {
  const auto& chains = app.state().chains;
  // The cursor indexes the chains in container order; a cursor past the end, as with an empty
  // list, gives no chain.
  if (app.chains_cursor >= chains.size()) return std::nullopt;
  return std::next(chains.begin(), static_cast<std::ptrdiff_t>(app.chains_cursor))->first;
}

}  // namespace

std::optional<uint64_t> target_node(const App& app) {
  // An open node page wins over the NODES cursor.
  if (app.node_page) return app.node_page->id;
  if (app.nodes_cursor == 0) return app.local_node_id;
  const auto& nodes = app.state().nodes;
  // Row 0 is the console's own node, so row r is entry r-1: with two entries, cursor 2 gives the
  // second, and cursor 3 gives nullopt.
  if (app.nodes_cursor - 1 >= nodes.size()) return std::nullopt;
  return std::next(nodes.begin(), static_cast<std::ptrdiff_t>(app.nodes_cursor - 1))->first;
}

std::string node_verb_label(const App& app, uint64_t node) {
  std::string label = node_id_text(node);
  // A node without a display name keeps the bare id text.
  if (auto name = app.node_label_for_id(node)) label += "." + *name;
  return label;
}

void stage_node_verb(App& app, uint8_t verb) {
  // Indices past the seven entries of `kNodeVerbs` are ignored.
  if (verb >= kNodeVerbs.size()) return;
  const auto node = target_node(app);
  if (!node) return;
  // Drain needs a window, so it opens the duration box instead of a confirmation.
  if (kNodeVerbs[verb] == OperatorVerb::Drain) {
    app.modal = drain_box(app, *node);
    return;
  }
  confirm(app, node_action(app, kNodeVerbs[verb], *node));
}

void stage_drop_replicas(App& app) {
  const auto node = target_node(app);
  if (!node) return;
  ActionRecord a = node_action(app, OperatorVerb::DropReplicas, *node);
  for (const auto& [id, chain] : app.state().chains) {
    for (uint64_t holder : chain.holders) {
      if (holder == *node) {
        a.chains.push_back(id);
        // The break lists each chain at most once, even if the node appears twice among its
        // holders.
        break;
      }
    }
  }
  confirm(app, std::move(a));
}

// The freeze box has no node target; its TTL starts as "60s".
void stage_freeze(App& app) { app.modal = ParamInputModal{std::string(kFreezeTtlText), std::nullopt, std::nullopt}; }

void stage_thaw(App& app) { confirm(app, ice_action(app, OperatorVerb::ThawCluster, grivix::IceAction::ThawCluster{})); }

void stage_flush_avoid_lists(App& app) {
  confirm(app, ice_action(app, OperatorVerb::FlushAvoidLists,
                          grivix::IceAction::FlushAvoidLists{grivix::AvoidScope{grivix::AvoidScope::Global{}}}));
}

void stage_restart_host(App& app) {
  const auto daemon = app.selected_daemon();
  if (!daemon) return;
  ActionRecord a = node_action(app, OperatorVerb::RestartAllDaemons, daemon->record.host);
  // Restart-host acts on the selected daemon's host, and the count covers every daemon on that
  // host.
  a.daemon_count = daemons_on(app, daemon->record.host);
  confirm(app, std::move(a));
}

void stage_drain_host(App& app) {
  const auto daemon = app.selected_daemon();
  if (!daemon) return;
  app.modal = drain_box(app, daemon->record.host);
}

void stage_force_restart(App& app) {
  const auto daemon = app.selected_daemon();
  if (!daemon) return;
  ActionRecord a = ice_action(app, OperatorVerb::ForceRestartDaemon,
                              grivix::IceAction::ForceRestartDaemon{grivix::DaemonRef{daemon->id, daemon->record.name}});
  a.daemon = daemon->id;
  a.daemon_name = daemon->record.name;
  confirm(app, std::move(a));
}

void stage_kill_migration(App& app) {
  const auto& migrations = app.state().migrations;
  if (app.migrations_cursor >= migrations.size()) return;
  // The ICE action and the record use the migration's `daemon_origin` as the migration id.
  const uint64_t id = migrations[app.migrations_cursor].daemon_origin;
  ActionRecord a = ice_action(app, OperatorVerb::KillMigration, grivix::IceAction::KillMigration{id});
  a.migration = id;
  confirm(app, std::move(a));
}

void stage_evict_pick(App& app) {
  const auto chain = chain_under_cursor(app);
  // Eviction needs at least one holder to pick from; cutover below does not check holders.
  if (!chain || app.state().chains.at(*chain).holders.empty()) return;
  // The picker opens on its first entry.
  app.modal = PickNodeModal{PickMode::Evict, *chain, 0};
}

void stage_cutover_pick(App& app) {
  const auto chain = chain_under_cursor(app);
  if (!chain) return;
  app.modal = PickNodeModal{PickMode::Cutover, *chain, 0};
}

ActionRecord staged_freeze(const App& app, wire::Duration ttl) {
  // The blast radius is taken when the box completes, with the chosen TTL.
  ActionRecord a = ice_action(app, OperatorVerb::FreezeCluster, grivix::IceAction::FreezeCluster{ttl});
  a.ttl = ttl;
  return a;
}

// A drain carries no blast radius; the label is the one the box kept from staging.
ActionRecord staged_drain(const App&, uint64_t node, wire::Duration window, std::string label) {
  ActionRecord a;
  a.verb = OperatorVerb::Drain;
  a.node = node;
  a.window = window;
  a.label = std::move(label);
  return a;
}

ActionRecord staged_pick(const App& app, PickMode mode, uint64_t chain, uint64_t node) {
  // The mode picks between the two chain ICE actions; both records carry chain, node and label.
  ActionRecord a =
      mode == PickMode::Evict
          ? ice_action(app, OperatorVerb::ForceEvictReplica, grivix::IceAction::ForceEvictReplica{chain, node})
          : ice_action(app, OperatorVerb::ForceCutover, grivix::IceAction::ForceCutover{chain, node});
  a.chain = chain;
  a.node = node;
  a.label = node_verb_label(app, node);
  return a;
}

}  // namespace qel::drox
