#pragma once
// The per-daemon state a migration leaves on each of its three nodes, and the operations that tie
// it to the daemon registry.
//
// The orchestrator keeps a `MigrationRecord`, the source an `OutgoingMigration`, the target an
// `IncomingMigration` until the daemon is activated and then a `CompletedMigration`; all are keyed
// by the daemon's origin hash. The target also keeps its daemon factory registrations: the only
// daemons it will take. Every table is a sharded map; no operation holds a shard of one table while
// it waits for another, and entry fields are read and written under the entry's own mutex.
// Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_phase.hpp"
#include "src/adapter/qel/grivix/daemon_host.hpp"
#include "src/adapter/qel/grivix/daemon_registry.hpp"
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qel::grivix {

// The orchestrator's view of one migration.
struct MigrationRecord {
  uint64_t daemon_origin = 0;
  uint64_t source_node = 0;
  uint64_t target_node = 0;
  lifecycle::MigrationPhase phase = lifecycle::MigrationPhase::Snapshot;
  MonoTime phase_started_at{};
  std::optional<DaemonSnapshot> staged_snapshot;
  // 0 created, 1 chunk 0 checked, 2 restored, 4 replayed, 5 cleaned up.
  uint8_t progress = 0;
  lifecycle::CausalLink target_head;  // as the target reported it after replay
  uint64_t target_head_sequence = 0;
  // The last message of this migration the orchestrator handled (or its start).
  MonoTime last_progress_at{};
  // The `seq_through` of the snapshot this migration moves: the newest whose chunk 0 passed here. A
  // RestoreComplete of another snapshot comes from a migration of the daemon that ended.
  std::optional<uint64_t> snapshot_seq;
  // That snapshot's stamp (`created_at_ns`), read from its chunk 0.
  std::optional<uint64_t> snapshot_created_at;
  // When the message this record waits on an answer to last went out: CutoverNotify in phase
  // Cutover, ActivateTarget in phase Complete.
  MonoTime last_sent_at{};
  // How often that message went again in this phase (at most `kMigrationRepeatLimit`).
  uint32_t repeats = 0;
};

// The source's entry for a daemon it is handing over.
struct OutgoingMigration {
  mutable std::mutex mu;
  // Every field below is guarded by mu.
  uint64_t target_node = 0;
  uint64_t orchestrator = 0;  // the node that asked for the snapshot
  lifecycle::MigrationPhase phase = lifecycle::MigrationPhase::Snapshot;
  std::vector<lifecycle::CausalEvent> buffer;  // events waiting for the target
  uint64_t buffered_bytes = 0;
  std::optional<DaemonSnapshot> snapshot;  // the snapshot that was taken
  // The orchestrator's session with this node when it asked (a remote orchestrator), once known.
  std::optional<uint64_t> orchestrator_session;
  // Set when this node let the migration go (its orchestrator gone): from then on no cutover takes
  // the entry. Never set once `phase` is Cutover.
  bool let_go = false;
};

// The target's entry for a daemon it has restored and not yet activated.
struct IncomingMigration {
  std::mutex mu;
  // Every field below is guarded by mu.
  MonoTime restored_at{};
  uint64_t daemon_origin = 0;
  uint64_t source_node = 0;
  uint64_t principal = 0;         // the node the target answers to
  uint64_t replayed_through = 0;  // sequence of the last replayed event
  uint64_t snapshot_seq = 0;      // `through_seq` of the snapshot the daemon was restored from
  uint64_t snapshot_created_at = 0;  // and that snapshot's `created_at_ns`
  std::map<uint64_t, lifecycle::CausalEvent> buffer;  // by sequence
  uint64_t buffered_bytes = 0;                         // sum of the buffered payload lengths
  lifecycle::MigrationPhase phase = lifecycle::MigrationPhase::Restore;
};

struct CompletedMigration {
  uint64_t principal = 0;
  uint64_t replayed_through = 0;
  MonoTime completed_at{};
};

// A daemon this node accepts by migration: how to make its process, the identity to give it when
// the snapshot brings none (a full keypair, a public key only, or none for a placeholder factory),
// the only principal it accepts (when pinned) and two settings its host keeps.
struct DaemonFactoryRegistration {
  std::function<std::unique_ptr<DaemonProcess>()> create;
  std::optional<identity::EntityKeypair> fallback_identity;
  std::optional<uint64_t> pinned_principal;
  uint64_t factory_setting = 0;
  uint32_t factory_flags = 0;
};

// "failed to parse snapshot bytes", as a migration failure.
lifecycle::MigrationError snapshot_parse_failed();

// Stages a parsed snapshot on the orchestrator's record: only in phase Snapshot, and only a
// snapshot of the record's daemon. Moves the record to Transfer.
Status<lifecycle::MigrationError> stage_snapshot(MigrationRecord& record, DaemonSnapshot snapshot, MonoTime now);

// The source's outgoing entries.
class MigrationSourceTable {
 public:
  explicit MigrationSourceTable(std::shared_ptr<DaemonRegistry> registry) : registry_(std::move(registry)) {}

  std::shared_ptr<OutgoingMigration> get(uint64_t origin) const { return outgoing_.get(origin).value_or(nullptr); }
  void insert(uint64_t origin, std::shared_ptr<OutgoingMigration> entry) {
    outgoing_.insert_or_assign(origin, std::move(entry));
  }
  // False, and nothing kept, when the origin already has an entry.
  bool insert_if_absent(uint64_t origin, std::shared_ptr<OutgoingMigration> entry);
  std::shared_ptr<OutgoingMigration> remove(uint64_t origin);
  // Removes the origin's entry only while it is `entry` (not one made anew meanwhile).
  bool remove_entry(uint64_t origin, const std::shared_ptr<OutgoingMigration>& entry);
  std::size_t size() const { return outgoing_.size(); }
  // Every entry as the table holds it now.
  std::vector<std::pair<uint64_t, std::shared_ptr<OutgoingMigration>>> entries() const;

  // The node that asked for the daemon's snapshot, while the source still has an entry.
  std::optional<uint64_t> outgoing_orchestrator(uint64_t origin) const;
  // After cutover: unregisters the daemon here and forgets its entry. Without an entry it does
  // nothing; an entry not in Cutover gives WrongPhase and changes nothing.
  Status<lifecycle::MigrationError> finish_source_cutover(uint64_t origin);
  // Lets the origin's migration held in `entry` go (not one made anew meanwhile): marks the entry
  // so that no cutover takes it and removes it. False, and nothing changed, once the entry is in
  // Cutover: from there the daemon is handed over, and the migration only goes forward.
  bool let_go(uint64_t origin, const std::shared_ptr<OutgoingMigration>& entry);

 private:
  std::shared_ptr<DaemonRegistry> registry_;
  wire::ShardedMap<uint64_t, std::shared_ptr<OutgoingMigration>> outgoing_;
};

// The target's incoming and completed entries and its factory registrations.
class MigrationTargetTable {
 public:
  MigrationTargetTable(std::shared_ptr<DaemonRegistry> registry, Clock& clock)
      : registry_(std::move(registry)), clock_(clock) {}

  const std::shared_ptr<DaemonRegistry>& registry() const { return registry_; }

  void register_factory(uint64_t origin, DaemonFactoryRegistration registration);
  std::optional<DaemonFactoryRegistration> factory(uint64_t origin) const { return factories_.get(origin); }
  bool has_factory(uint64_t origin) const { return factories_.get(origin).has_value(); }

  std::shared_ptr<IncomingMigration> incoming(uint64_t origin) const {
    return incoming_.get(origin).value_or(nullptr);
  }
  std::optional<CompletedMigration> completed(uint64_t origin) const { return completed_.get(origin); }

  // Restores a daemon from a parsed snapshot: checks that the snapshot is the daemon's and the
  // identity the snapshot's, restores the process's state and subscriptions, registers the host
  // (Started) and opens the daemon's incoming entry in phase Restore. AlreadyMigrating while an
  // incoming entry exists; every other failure is StateFailed and leaves the registry unchanged.
  Status<lifecycle::MigrationError> register_restored_daemon(uint64_t origin, DaemonSnapshot snapshot,
                                                             identity::EntityKeypair identity,
                                                             std::unique_ptr<DaemonProcess> process,
                                                             uint64_t factory_setting, uint32_t factory_flags,
                                                             uint64_t source_node, uint64_t principal);

  // The node the target answers to for this daemon: the incoming entry's, else the completed one's.
  std::optional<uint64_t> principal_of(uint64_t origin) const;
  // Moves the incoming entry to the completed table and drops the factory registration. Succeeds
  // again when the daemon is already completed; DaemonNotFound when neither exists.
  Status<lifecycle::MigrationError> complete_incoming(uint64_t origin);
  // Drops every trace of the daemon's arrival: the incoming entry (and, if there was one, its
  // registration in the registry) and the completed entry.
  void forget_incoming(uint64_t origin);

 private:
  std::shared_ptr<DaemonRegistry> registry_;
  Clock& clock_;
  wire::ShardedMap<uint64_t, std::shared_ptr<IncomingMigration>> incoming_;
  wire::ShardedMap<uint64_t, CompletedMigration> completed_;
  wire::ShardedMap<uint64_t, DaemonFactoryRegistration> factories_;
};

}  // namespace qel::grivix
