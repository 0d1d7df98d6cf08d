#include "src/adapter/qel/mesh/org/authority_install.hpp"

#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/mesh/org/authority_locks.hpp"
#include "src/adapter/qel/mesh/org/ownership_floors.hpp"
#include "src/adapter/qel/mesh/org/revocation_listeners.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::mesh {

using identity::FloorMap;
using identity::NodeAuthorityError;
using identity::RaisedFloor;
using identity::RevocationCore;
using identity::RevocationStoreError;

std::array<uint8_t, 32> org_sensing_commitment(const identity::OrgId& org) {
  return sensing::org_audience_key_for(org);
}

std::shared_ptr<const behavior::OrgCapabilityAuthority> org_capability_authority(
    const identity::NodeAuthority& authority, const identity::EntityId& node, const FloorMap& floors) {
  auto out = std::make_shared<behavior::OrgCapabilityAuthority>();
  const identity::NodeAuthorityConfig& config = authority.config();
  out->org = config.owner_org;
  const identity::AudienceKey& key = authority.audience_key();
  std::copy_n(key.material.begin(), out->owner_audience.size(), out->owner_audience.begin());
  out->owner_key = key.secret;
  out->own_subject = node;
  out->own_generation = config.owner_cert.generation;
  out->skew_secs = config.verification_skew_secs;
  out->directory = authority.directory();
  for (const auto& [k, floor] : floors) out->floors.emplace(std::make_pair(k.org, k.member), floor);
  return out;
}

namespace {

NodeAuthorityError store_error(RevocationStoreError::Kind kind, const std::string& path) {
  RevocationStoreError e;
  e.kind = kind;
  e.path = path;
  return NodeAuthorityError::revocation_store(std::move(e));
}

bool poisoned(const RevocationCore& core) { return identity::path_registry_contains(core.key(), core.path()); }

std::vector<RaisedFloor> floor_list(const FloorMap& floors) {
  std::vector<RaisedFloor> out;
  out.reserve(floors.size());
  for (const auto& [key, floor] : floors) out.push_back({key.org, key.member, floor});
  return out;
}

void saturating_increment(CounterCell& cell) {
  uint64_t v = cell.load(std::memory_order_relaxed);
  while (v != UINT64_MAX && !cell.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
  }
}

// What a switch decided, for the steps that run once the epoch and store locks are released.
struct Switched {
  RevocationEpoch::Advance step = RevocationEpoch::Advance::AlreadyExhausted;
  uint64_t epoch = 0;
  std::vector<RaisedFloor> floors;  // a new authority's floors, to apply to what the node holds
  bool new_authority = false;
};

// Under the epoch mutex and the stores' merge mutexes: raises the epoch (or marks it exhausted)
// and publishes the store slot, and the authority when given.
void advance_and_publish(const AuthorityInstallTables& tables, const std::shared_ptr<RevocationCore>& store,
                         const std::shared_ptr<const identity::NodeAuthority>* authority, Switched& out) {
  RevocationEpoch& epoch = *tables.authority.revocation_epoch;
  out.step = epoch.advance_locked();
  out.epoch = epoch.counter();
  tables.authority.installed_store->store(store);
  if (authority) tables.authority.installed_authority->store(*authority);
}

// With no epoch or store lock held: the record index follows the epoch step; a new authority's
// floors retract owner bindings from the capability index and remove capability rows below them.
void bring_tables_in_line(const AuthorityInstallContext& ctx, const Switched& switched) {
  if (ctx.record_index) {
    if (switched.step == RevocationEpoch::Advance::Raised) {
      ctx.record_index->invalidate_before_epoch(switched.epoch);
    } else if (switched.step == RevocationEpoch::Advance::ExhaustedNow) {
      ctx.record_index->clear_all();
    }
  }
  if (!switched.new_authority) return;
  if (ctx.capability_index)
    for (const auto& f : switched.floors) apply_ownership_retraction(*ctx.capability_index, f.org, f.member, f.floor);
  if (ctx.rows) ctx.rows->remove_below_floors_and_publish(switched.floors);
}

// A new authority's store may replace the installed one only when neither is poisoned and it
// lowers none of the installed store's floors.
Status<NodeAuthorityError> check_replaceable(const std::shared_ptr<RevocationCore>& store,
                                             const std::shared_ptr<RevocationCore>& installed_store,
                                             const FloorMap& floors) {
  if (poisoned(*store)) return Err{store_error(RevocationStoreError::Kind::Poisoned, store->path())};
  if (!installed_store || installed_store == store) return Unit{};
  if (poisoned(*installed_store)) return Err{store_error(RevocationStoreError::Kind::Poisoned, installed_store->path())};
  const auto old_floors = installed_store->current_floors();
  for (const auto& [key, floor] : *old_floors) {
    auto it = floors.find(key);
    if (it == floors.end() || it->second < floor) {
      return Err{store_error(RevocationStoreError::Kind::WouldLower, store->path())};
    }
  }
  return Unit{};
}

// Puts the ownership listener of `store` in place; returns the one it replaced.
std::unique_ptr<identity::RevocationWatcher> watch_new_store(const AuthorityInstallTables& tables,
                                                             const AuthorityInstallContext& ctx,
                                                             const std::shared_ptr<RevocationCore>& store) {
  std::unique_ptr<identity::RevocationWatcher> replaced =
      watch_ownership(store, OwnershipTargets{tables.authority.installed_store, ctx.capability_index,
                                              tables.authority.revocation_epoch, ctx.record_index, ctx.rows,
                                              ctx.org_capabilities});
  return tables.authority.revocation_watcher->replace(std::move(replaced));
}

// Points the node's registry entry at the new authority and store: the pending calls whose
// caller is now below a floor fail (their completions go to `completions`), and the entry's
// pending-call listener follows the store. Returns the listener it replaced, or null.
std::unique_ptr<identity::RevocationWatcher> rebind_registry_entry(
    const AuthorityInstallContext& ctx, const std::shared_ptr<RevocationCore>& store,
    const std::shared_ptr<const identity::NodeAuthority>& authority, const std::vector<RaisedFloor>& floors,
    pelorin::CallCompletions& completions) {
  NodeRegistry& registry = ctx.registry ? *ctx.registry : NodeRegistry::global();
  const std::shared_ptr<NodeEntry> entry = registry.get_or_create(ctx.instance);
  {
    wire::MutexLock lock(entry->mutex);
    if (entry->installed_store == store && entry->installed_authority == authority) return nullptr;
    entry->installed_authority = authority;
    entry->installed_store = store;
    pelorin::complete_pending_calls_where(
        entry->pending,
        [&](const pelorin::PendingCall& call) { return call.caller_binding && call.caller_binding->below_any(floors); },
        pelorin::CallOutcome::of(pelorin::CallOutcome::Kind::CallerRevoked), completions);
  }
  return entry->watcher.replace(watch_pending_calls(store, entry));
}

}  // namespace

Status<NodeAuthorityError> install_node_authority(const AuthorityInstallTables& tables, const AuthorityInstallContext& ctx,
                                                  const std::shared_ptr<const identity::NodeAuthority>& authority) {
  wire::MutexLock install(*tables.authority.install_lock);

  const identity::NodeAuthorityConfig& config = authority->config();
  const std::shared_ptr<RevocationCore>& store = authority->revocation_store();
  if (!store) bug("node authority without a revocation store");

  if (tables.sensing_owner_root && *tables.sensing_owner_root == org_sensing_commitment(config.owner_org))
    return Err{NodeAuthorityError::fleet_root_collision(config.owner_org)};
  const uint64_t now = identity::unix_seconds(tables.clock->wall());

  // Checked and switched under the epoch mutex and the merge mutexes of both stores, so that no
  // merge runs and no verified view lives while the node changes stores; every return below
  // releases them. What they guard is released only after them: the replaced listeners' watchers
  // and the completions of the calls the new floors fail.
  pelorin::CallCompletions completions;
  std::unique_ptr<identity::RevocationWatcher> replaced_ownership, replaced_pending;
  wire::MutexLock epoch_lock(tables.authority.revocation_epoch->mutex);
  const std::shared_ptr<RevocationCore> installed_store = tables.authority.installed_store->load();
  StoreMergeLocks store_locks(*store, installed_store.get());

  const std::shared_ptr<const FloorMap> floors = store->current_floors();
  if (auto checked = identity::verify_owner_cert(config, ctx.node_entity, floors.get(), now); !checked.ok())
    return checked;

  bool changed = false;
  Switched switched;
  const auto installed_authority = tables.authority.installed_authority->load();
  if (installed_authority && installed_authority->config().owner_org != config.owner_org)
    return Err{NodeAuthorityError::already_owned(installed_authority->config().owner_org, config.owner_org)};

  if (installed_authority == authority) {
    changed = installed_store != store;
    advance_and_publish(tables, store, nullptr, switched);
  } else {
    if (auto replaceable = check_replaceable(store, installed_store, *floors); !replaceable.ok()) return replaceable;
    // Nothing below refuses.
    changed = true;
    replaced_ownership = watch_new_store(tables, ctx, store);
    advance_and_publish(tables, store, &authority, switched);
    switched.floors = floor_list(*floors);
    switched.new_authority = true;
    replaced_pending = rebind_registry_entry(ctx, store, authority, switched.floors, completions);
  }
  store_locks.unlock();
  epoch_lock.unlock();

  bring_tables_in_line(ctx, switched);
  if (ctx.org_capabilities) {
    const std::shared_ptr<const identity::NodeAuthority> current = tables.authority.installed_authority->load();
    if (current) ctx.org_capabilities->publish_authority(org_capability_authority(*current, ctx.node_entity, *floors));
  }
  if (changed) saturating_increment(*tables.authority.changes);
  if (ctx.announce && tables.self_reference->is_set()) ctx.announce();
  install.unlock();

  completions.run();
  replaced_ownership.reset();  // unregistered from its store once its running notifications end
  replaced_pending.reset();
  return Unit{};
}

}  // namespace qel::mesh
