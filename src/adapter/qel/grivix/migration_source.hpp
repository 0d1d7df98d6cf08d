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
// orchestrator does not activate the target's copy; one for a daemon already retired (a repeated
// notice) is answered CleanupComplete again. Thread-safe.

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
  MigrationOutcome cutover_notify(uint64_t origin, uint64_t target_node, uint64_t from);
  // Whether the daemon runs here (is registered).
  bool runs(uint64_t origin) const { return registry_->get(origin) != nullptr; }

  // CutoverNotify messages refused because they did not come from the daemon's orchestrator or
  // named another target.
  uint64_t refused_peers() const { return refused_peers_.load(std::memory_order_relaxed); }

 private:
  Result<DaemonSnapshot, lifecycle::MigrationError> snapshot_of(uint64_t origin);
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
};

}  // namespace qel::grivix
