#pragma once
// The sending end of a daemon migration: on TakeSnapshot from an authorized orchestrator it
// snapshots the running daemon, seals the daemon's identity for the target when an identity
// transport is configured, and sends the snapshot to the orchestrator in SnapshotReady chunks; on
// CutoverNotify from that orchestrator it hands buffered events to the target, retires its copy of
// the daemon and answers CleanupComplete. The daemon keeps running here until the cutover.
//
// CleanupComplete means the daemon no longer runs here: a CutoverNotify for a daemon that still
// runs here with no migration of it under way (let go, failed or never begun) is answered with
// MigrationFailed (StateFailed "cutover refused: daemon ... still runs here, ..."), so that its
// orchestrator does not activate the target's copy; one for a daemon that does not run here (a
// repeated notice after the cutover, or one that reaches this node after it started anew without
// the daemon) is answered CleanupComplete again. Nothing in this build starts a daemon again from
// a node's own state (the registry is held in memory, and the runtime's dispatches reach no
// daemon), so a daemon that does not run here is one this node will not run unless something
// registers it again: a program that does so from state of its own after such an answer runs it
// beside the target's copy. Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"
#include "src/adapter/qel/grivix/migration_identity_transport.hpp"
#include "src/adapter/qel/grivix/migration_target.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

namespace qel::grivix {

// Which remote nodes may ask this node for a daemon's snapshot. The local node always may.
// `Any` is an explicit choice, never the default; `Listed` with no nodes refuses every remote.
struct AuthorizedOrchestrators {
  enum class Mode : uint8_t { None, Listed, Any };
  Mode mode = Mode::None;
  std::set<uint64_t> nodes;  // Listed

  bool allows(uint64_t node, uint64_t local_node) const;
};

struct MigrationSourceHooks {
  std::shared_ptr<MigrationIdentityTransport> identity_transport;
  std::function<void(uint64_t origin)> on_cutover;
};

class MigrationSource {
 public:
  MigrationSource(std::shared_ptr<DaemonRegistry> registry, uint64_t local_node, AuthorizedOrchestrators authorized,
                  MigrationSourceHooks hooks = {})
      : registry_(registry), table_(std::move(registry)), local_node_(local_node),
        authorized_(std::move(authorized)), hooks_(std::move(hooks)) {}

  MigrationSourceTable& table() { return table_; }

  MigrationOutcome take_snapshot(uint64_t origin, uint64_t target_node, uint64_t from);
  // `cut`, when given, is set to the entry this notice cut over (retired the daemon for).
  MigrationOutcome cutover_notify(uint64_t origin, uint64_t target_node, uint64_t from,
                                  std::shared_ptr<OutgoingMigration>* cut = nullptr);
  // Whether the daemon runs here (is registered).
  bool runs(uint64_t origin) const { return registry_->get(origin) != nullptr; }

  // CutoverNotify messages refused because they did not come from the daemon's orchestrator or
  // named another target.
  uint64_t refused_peers() const { return refused_peers_.load(std::memory_order_relaxed); }

 private:
  Result<DaemonSnapshot, lifecycle::MigrationError> snapshot_of(uint64_t origin);
  uint64_t next_stamp();
  bool begin(uint64_t origin);
  void end(uint64_t origin);

  std::shared_ptr<DaemonRegistry> registry_;
  MigrationSourceTable table_;
  const uint64_t local_node_;
  const AuthorizedOrchestrators authorized_;
  MigrationSourceHooks hooks_;
  std::mutex in_progress_mu_;
  std::unordered_set<uint64_t> in_progress_;  // guarded by in_progress_mu_
  std::atomic<uint64_t> refused_peers_{0};
  // The stamp of the last snapshot taken here: each one's is later, so that two snapshots of a
  // daemon are never taken for one.
  std::atomic<uint64_t> last_stamp_{0};
};

}  // namespace qel::grivix
