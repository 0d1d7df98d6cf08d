/*
 * Installs a node authority into the node tables under the install lock. It first refuses a
 * fleet-root collision, a bad owner certificate, a change of owner org, a poisoned store, or a
 * store switch that would lower any floor. Only then does it publish the store and authority under
 * the epoch mutex and swap in a new ownership watcher. It then retracts capabilities and rows
 * below the new floors and updates the registry entry, completing pending calls whose caller fell
 * below a floor. Locks are taken in the order install lock, then store merge mutexes in path
 * order, then the inner mutexes.
 */
#include "src/adapter/qel/mesh/authority_install.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/mesh/ownership_floors.hpp"
#include "src/adapter/qel/mesh/revocation_listeners.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::mesh {

using identity::FloorMap;
using identity::NodeAuthorityError;
using identity::RaisedFloor;
using identity::RevocationCore;
using identity::RevocationStoreError;

// A 32-byte key is derived with BLAKE3 key derivation under the org-audience label from the org
// id. Installation compares it with the configured sensing owner root.
std::array<uint8_t, 32> org_sensing_commitment(const identity::OrgId& org) {
  return wire::blake3_derive_key(wire::labels::kOrgAudience, org);
}

namespace {

// Wraps a revocation-store error of the given kind, carrying the store's path, as a node authority
// error.
NodeAuthorityError store_error(RevocationStoreError::Kind kind, const std::string& path) {
  RevocationStoreError e;
  e.kind = kind;
  e.path = path;
  return NodeAuthorityError::revocation_store(std::move(e));
}

// A store counts as poisoned when the path registry holds its key and path. Such a store is
// refused before anything is published.
bool poisoned(const RevocationCore& core) { return identity::path_registry_contains(core.key(), core.path()); }

// True when `a` locks before `b`: component-wise path order, then address for equal paths.
bool locks_first(const RevocationCore& a, const RevocationCore& b) {
  // Comparing paths component-wise gives every locker of the same two cores one order, so two of
  // them cannot each hold one merge mutex while waiting for the other. The address only breaks
  // ties between distinct cores with equal paths.
  const int c = std::filesystem::path(a.path()).compare(std::filesystem::path(b.path()));
  if (c != 0) return c < 0;
  return std::less<const RevocationCore*>{}(&a, &b);
}

// Flattens the floor map into (org, member, floor) rows in the map's iteration order, for
// retraction and for the pending-call check.
std::vector<RaisedFloor> floor_list(const FloorMap& floors) {
  std::vector<RaisedFloor> out;
  out.reserve(floors.size());
  for (const auto& [key, floor] : floors) out.push_back({key.org, key.member, floor});
  return out;
}

// Raises the epoch (or marks it exhausted) and publishes the store slot, and the authority when
// given, under the epoch mutex; then brings the record index in line with the outcome.
void advance_and_publish(NodeTables& tables, const AuthorityInstallContext& ctx,
                         const std::shared_ptr<RevocationCore>& store,
                         const std::shared_ptr<const identity::NodeAuthority>* authority) {
  // The step and the counter are read under the same lock that publishes, so the counter handed to
  // the record index is the one this advance produced.
  RevocationEpoch& epoch = *tables.authority.revocation_epoch;
  RevocationEpoch::Advance step;
  uint64_t counter;
  {
    std::lock_guard lock(epoch.mutex);
    step = epoch.advance_locked();
    counter = epoch.counter();
    tables.authority.installed_store->store(store);
    if (authority) tables.authority.installed_authority->store(*authority, std::memory_order_release);
  }
  // The record index is optional. Raised drops records from before the new counter, ExhaustedNow
  // clears the index entirely, and any other step leaves it as it is.
  if (!ctx.record_index) return;
  if (step == RevocationEpoch::Advance::Raised) {
    ctx.record_index->invalidate_before_epoch(counter);
  } else if (step == RevocationEpoch::Advance::ExhaustedNow) {
    ctx.record_index->clear_all();
  }
}

// Retries the compare-exchange, which reloads v on failure, until it succeeds. The loop stops at
// UINT64_MAX, so the counter never wraps back to 0.
void saturating_increment(CounterCell& cell) {
  uint64_t v = cell.load(std::memory_order_relaxed);
  while (v != UINT64_MAX && !cell.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace

Status<NodeAuthorityError> install_node_authority(NodeTables& tables, const AuthorityInstallContext& ctx,
                                                  const std::shared_ptr<const identity::NodeAuthority>& authority) {
  // Held for the whole install, including the announce, so installs run one at a time.
  std::lock_guard install(*tables.authority.install_lock);

  const identity::NodeAuthorityConfig& config = authority->config();
  const std::shared_ptr<RevocationCore>& store = authority->revocation_store();
  if (!store) bug("node authority without a revocation store");

  // This check happens before any store lock is taken.
  if (tables.config.sensing_owner_root && *tables.config.sensing_owner_root == org_sensing_commitment(config.owner_org))
    return Err{NodeAuthorityError::fleet_root_collision(config.owner_org)};

  // Scoped: every return below releases the store locks.
  const std::shared_ptr<RevocationCore> installed_store = tables.authority.installed_store->load();
  // When switching stores, both merge mutexes are taken in locks_first order. With no store
  // installed, or the same one, only the new store's mutex is taken. They stay held until the
  // floors have been checked and applied.
  std::unique_lock<std::mutex> first_lock, second_lock;
  if (installed_store && installed_store != store) {
    RevocationCore& a = locks_first(*installed_store, *store) ? *installed_store : *store;
    // b is whichever of the two cores was not picked as a.
    RevocationCore& b = &a == store.get() ? *installed_store : *store;
    first_lock = std::unique_lock(a.merge_mutex());
    second_lock = std::unique_lock(b.merge_mutex());
  } else {
    first_lock = std::unique_lock(store->merge_mutex());
  }

  // This one floor snapshot serves both the certificate check and, later, the retractions.
  const std::shared_ptr<const FloorMap> floors = store->current_floors();
  const uint64_t now = identity::unix_seconds(tables.clock->wall());
  // A failed verification is returned as it is; nothing has been published yet.
  if (auto checked = identity::verify_owner_cert(config, ctx.node_entity, floors.get(), now); !checked.ok())
    return checked;

  bool changed = false;
  const auto installed_authority = tables.authority.installed_authority->load(std::memory_order_acquire);
  // Once an authority is installed, it can only be replaced by one for the same owner org.
  if (installed_authority && installed_authority->config().owner_org != config.owner_org)
    return Err{NodeAuthorityError::already_owned(installed_authority->config().owner_org, config.owner_org)};

  // The same authority object again: the epoch is re-advanced and the store republished. The
  // authority itself is not republished, and no watcher, retraction or registry work follows. This
  // counts as a change only when the store differs.
  if (installed_authority == authority) {
    changed = installed_store != store;
    advance_and_publish(tables, ctx, store, nullptr);
  } else {
    // A different authority is refused if its store is poisoned. When switching stores, it is also
    // refused if the old store is poisoned or any old floor is missing or lower in the new one.
    // For example, an old floor of 5 against a new 3, or none, is WouldLower; 5 or 7 passes.
    if (poisoned(*store)) return Err{store_error(RevocationStoreError::Kind::Poisoned, store->path())};
    if (installed_store && installed_store != store) {
      if (poisoned(*installed_store))
        return Err{store_error(RevocationStoreError::Kind::Poisoned, installed_store->path())};
      const auto old_floors = installed_store->current_floors();
      for (const auto& [key, floor] : *old_floors) {
        auto it = floors->find(key);
        if (it == floors->end() || it->second < floor)
          return Err{store_error(RevocationStoreError::Kind::WouldLower, store->path())};
      }
    }
    // Nothing below refuses.
    changed = true;

    // The new watcher is built first and swapped into the slot under its mutex.
    auto watcher =
        watch_ownership(store, OwnershipTargets{tables.authority.installed_store, ctx.capability_index,
                                                tables.authority.revocation_epoch, ctx.record_index, ctx.rows});
    {
      std::unique_lock slot(tables.authority.revocation_watcher->mutex);
      std::swap(watcher, tables.authority.revocation_watcher->watcher);
    }
    // This reset happens after the slot mutex is released, so unregistering from the old store
    // never runs while the slot mutex is held.
    watcher.reset();  // the previous ownership listener, unregistered from its store

    // The authority is published only once the new ownership watcher is in place.
    advance_and_publish(tables, ctx, store, &authority);

    const std::vector<RaisedFloor> floor_rows = floor_list(*floors);
    // Each floor row is retracted from the capability index and the rows, and each of these
    // targets is optional.
    if (ctx.capability_index)
      for (const auto& f : floor_rows) apply_ownership_retraction(*ctx.capability_index, f.org, f.member, f.floor);

    if (ctx.rows) ctx.rows->remove_below_floors_and_publish(floor_rows);

    // Falls back to the global registry when the context names none.
    NodeRegistry& registry = ctx.registry ? *ctx.registry : NodeRegistry::global();
    const std::shared_ptr<NodeEntry> entry = registry.get_or_create(ctx.instance);
    bool entry_changed = false;
    {
      std::lock_guard lock(entry->mutex);
      // The entry is updated only when its store or authority differs. Pending calls whose caller
      // binding is below any floor are then completed as CallerRevoked.
      if (entry->installed_store != store || entry->installed_authority != authority) {
        entry_changed = true;
        entry->installed_authority = authority;
        entry->installed_store = store;
        pelorin::complete_pending_calls_where(
            entry->pending,
            [&](const pelorin::PendingCall& call) {
              return call.caller_binding && call.caller_binding->below_any(floor_rows);
            },
            pelorin::CallOutcome::of(pelorin::CallOutcome::Kind::CallerRevoked));
      }
    }
    // The pending-call watcher is replaced the same way, with the previous one released outside
    // watcher_mutex.
    if (entry_changed) {
      auto pending_watcher = watch_pending_calls(store, entry);
      {
        std::lock_guard slot(entry->watcher_mutex);
        std::swap(pending_watcher, entry->watcher);
      }
      pending_watcher.reset();
    }
  }
  // Releases the store locks in the reverse of the order they were taken, before counting and
  // announcing; the install lock is still held.
  second_lock = {};
  first_lock = {};

  if (changed) saturating_increment(*tables.authority.changes);

  // Announces only when a callback is given and the self reference is set.
  if (ctx.announce && tables.loops.self_reference->is_set()) ctx.announce();
  return Unit{};
}

}  // namespace qel::mesh
