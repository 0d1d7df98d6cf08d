/*
 * Keeps the per-daemon bookkeeping of a migration: the orchestrator stages a parsed snapshot on
 * its record, the source table holds outgoing entries until cutover or let-go, and the target
 * table restores a daemon, registers its host and moves its entry from incoming to completed.
 * Removals use `take` or a pointer-checked erase under the shard's write lock, so an entry made
 * anew for the same origin is not dropped. Entry fields are read under the entry's mutex, which is
 * released before the registry is called.
 */
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"

#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace qel::grivix {

using lifecycle::MigrationError;
using lifecycle::MigrationPhase;

namespace {

// The entry under `origin`, removed from the map.
template <typename V>
std::optional<V> take(wire::ShardedMap<uint64_t, V>& map, uint64_t origin) {
  using Map = typename wire::ShardedMap<uint64_t, V>::Map;
  std::optional<V> out;
  // The value is moved out before the erase so it outlives the shard lock; an absent key leaves
  // `out` empty, which lets callers tell a removal from a no-op.
  map.with_write(origin, [&](Map& m, const auto& key) {
    const auto it = m.find(key);
    if (it == m.end()) return;
    out = std::move(it->second);
    m.erase(it);
  });
  return out;
}

std::string origin_mismatch(uint64_t got, uint64_t expected) {
  return fmt::format("snapshot origin {:#x} does not match daemon {:#x}", got, expected);
}

}  // namespace

MigrationError snapshot_parse_failed() { return MigrationError::state_failed(SnapshotParseError{}.text()); }

Status<MigrationError> stage_snapshot(MigrationRecord& record, DaemonSnapshot snapshot, MonoTime now) {
  // Only a record still in Snapshot takes a snapshot; once one is staged the record is in
  // Transfer, so a second one gets WrongPhase instead of replacing it.
  if (record.phase != MigrationPhase::Snapshot) return MigrationError::wrong_phase(MigrationPhase::Snapshot, record.phase);
  // The origin is recomputed from the snapshot's own entity key, so a snapshot of another daemon
  // is refused before anything is stored.
  const uint64_t origin = identity::derive_origin_hash(snapshot.entity_key);
  if (origin != record.daemon_origin) return MigrationError::state_failed(origin_mismatch(origin, record.daemon_origin));
  record.staged_snapshot = std::move(snapshot);
  record.phase = MigrationPhase::Transfer;
  record.phase_started_at = now;
  return Unit{};
}

std::shared_ptr<OutgoingMigration> MigrationSourceTable::remove(uint64_t origin) {
  return take(outgoing_, origin).value_or(nullptr);
}

bool MigrationSourceTable::remove_entry(uint64_t origin, const std::shared_ptr<OutgoingMigration>& entry) {
  using Map = decltype(outgoing_)::Map;
  bool removed = false;
  outgoing_.with_write(origin, [&](Map& m, const auto& key) {
    const auto it = m.find(key);
    // Comparing the pointer as well as the key leaves a newer entry for the same origin in place,
    // and `removed` stays false.
    if (it == m.end() || it->second != entry) return;
    m.erase(it);
    removed = true;
  });
  return removed;
}

std::vector<std::pair<uint64_t, std::shared_ptr<OutgoingMigration>>> MigrationSourceTable::entries() const {
  std::vector<std::pair<uint64_t, std::shared_ptr<OutgoingMigration>>> out;
  // Entries are copied out as shared pointers, so callers walk them without holding any shard
  // lock.
  outgoing_.for_each([&](const auto& key, const std::shared_ptr<OutgoingMigration>& entry) {
    out.emplace_back(key.id, entry);
  });
  return out;
}

bool MigrationSourceTable::insert_if_absent(uint64_t origin, std::shared_ptr<OutgoingMigration> entry) {
  return outgoing_.update(origin, [&](std::shared_ptr<OutgoingMigration>* existing,
                                      std::optional<std::shared_ptr<OutgoingMigration>>& insert) {
    // Leaving `insert` empty keeps the existing entry; `entry` is moved only when nothing was
    // there.
    if (existing) return false;
    insert = std::move(entry);
    return true;
  });
}

std::optional<uint64_t> MigrationSourceTable::outgoing_orchestrator(uint64_t origin) const {
  const std::shared_ptr<OutgoingMigration> entry = get(origin);
  if (!entry) return std::nullopt;
  wire::MutexLock lock(entry->mu);
  return entry->orchestrator;
}

Status<MigrationError> MigrationSourceTable::finish_source_cutover(uint64_t origin) {
  const std::shared_ptr<OutgoingMigration> entry = get(origin);
  // Without an entry there is nothing to finish, so a call after the entry is gone still succeeds.
  if (!entry) return Unit{};
  {
    wire::MutexLock lock(entry->mu);
    // The lock is dropped before the registry call, so it is never made while holding the entry's
    // mutex.
    if (entry->phase != MigrationPhase::Cutover) return MigrationError::wrong_phase(MigrationPhase::Cutover, entry->phase);
  }
  (void)registry_->unregister(origin);
  // The entry goes whatever unregister returned.
  remove(origin);
  return Unit{};
}

bool MigrationSourceTable::let_go(uint64_t origin, const std::shared_ptr<OutgoingMigration>& entry) {
  {
    wire::MutexLock lock(entry->mu);
    // Phase check and flag share one hold of the lock, which keeps the rule that `let_go` is never
    // set in Cutover.
    if (entry->phase == MigrationPhase::Cutover) return false;
    entry->let_go = true;
  }
  // When a newer entry has replaced this one, it stays and false is returned, though the old entry
  // is still marked.
  return remove_entry(origin, entry);
}

void MigrationTargetTable::register_factory(uint64_t origin, DaemonFactoryRegistration registration) {
  // A later registration for the same origin replaces the earlier one.
  factories_.insert_or_assign(origin, std::move(registration));
}

Status<MigrationError> MigrationTargetTable::register_restored_daemon(uint64_t origin, DaemonSnapshot snapshot,
                                                                     identity::EntityKeypair identity,
                                                                     std::unique_ptr<DaemonProcess> process,
                                                                     uint64_t factory_setting, uint32_t factory_flags,
                                                                     uint64_t source_node, uint64_t principal) {
  // The keypair wipes its secret seed whenever it is released, on every path out of here.
  if (incoming(origin)) return MigrationError::already_migrating(origin);
  const uint64_t snapshot_origin = identity::derive_origin_hash(snapshot.entity_key);
  if (snapshot_origin != origin) return MigrationError::state_failed(origin_mismatch(snapshot_origin, origin));

  const auto failed = [](const DaemonError& e) { return MigrationError::state_failed(e.text()); };
  // Each identity check returns before the process or registry is touched.
  if (!(identity.entity_id() == snapshot.entity_key)) {
    return failed(DaemonError::restore_failed(fmt::format("snapshot entity {} does not match keypair entity {}",
                                                          snapshot.entity_key.debug(), identity.entity_id().debug())));
  }
  // A failed restore or ledger decode returns before register_host, so the registry is unchanged
  // on these paths.
  if (auto restored = process->restore(snapshot.state); !restored) return failed(restored.error());

  auto ledger = decode_subscription_ledger(snapshot.bindings);
  if (!ledger) {
    return failed(DaemonError::restore_failed(
        "snapshot bindings_bytes failed to decode — tampered or corrupt snapshot"));
  }
  // The host takes the keypair, process and subscription table; its head link and sequence start
  // from the snapshot's.
  auto host = std::make_shared<DaemonHost>(DaemonHost::Fields{std::move(identity), std::move(process),
                                                              subscription_table_of(std::move(*ledger)),
                                                              snapshot.head_link, snapshot.through_seq,
                                                              factory_setting, factory_flags, {}});
  // Registration emits Started once the host is in.
  if (auto registered = registry_->register_host(std::move(host)); !registered) return failed(registered.error());

  // The incoming entry is opened only after the host registered; replayed_through and snapshot_seq
  // both start at the snapshot's through_seq.
  auto entry = std::make_shared<IncomingMigration>();
  entry->restored_at = clock_.now();
  entry->daemon_origin = origin;
  entry->source_node = source_node;
  entry->principal = principal;
  entry->replayed_through = snapshot.through_seq;
  entry->snapshot_seq = snapshot.through_seq;
  entry->snapshot_created_at = snapshot.created_at_ns;
  entry->phase = MigrationPhase::Restore;
  incoming_.insert_or_assign(origin, std::move(entry));
  return Unit{};
}

std::optional<uint64_t> MigrationTargetTable::principal_of(uint64_t origin) const {
  // An incoming entry's principal is preferred to a completed one's for the same origin.
  if (const std::shared_ptr<IncomingMigration> entry = incoming(origin)) {
    wire::MutexLock lock(entry->mu);
    return entry->principal;
  }
  if (const auto done = completed_.get(origin)) return done->principal;
  return std::nullopt;
}

Status<MigrationError> MigrationTargetTable::complete_incoming(uint64_t origin) {
  if (const std::shared_ptr<IncomingMigration> entry = incoming(origin)) {
    CompletedMigration done;
    {
      wire::MutexLock lock(entry->mu);
      done.principal = entry->principal;
      done.replayed_through = entry->replayed_through;
    }
    // The completed entry is written before the incoming one is taken, so principal_of finds one
    // of the two at every point between.
    done.completed_at = clock_.now();
    completed_.insert_or_assign(origin, done);
    take(incoming_, origin);
    take(factories_, origin);  // its fallback keypair wipes itself as it goes
    return Unit{};
  }
  // A second call finds only the completed entry and succeeds.
  if (completed_.get(origin)) return Unit{};
  return MigrationError::daemon_not_found(origin);
}

void MigrationTargetTable::forget_incoming(uint64_t origin) {
  // Only an origin with an incoming entry is unregistered; a completed daemon stays registered and
  // loses only its completed record.
  if (take(incoming_, origin)) (void)registry_->unregister(origin);
  take(completed_, origin);
}

}  // namespace qel::grivix
