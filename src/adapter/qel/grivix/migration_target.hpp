#pragma once
// The receiving end of a daemon migration: it puts the snapshot's chunks back together, restores
// the daemon (with the identity sealed in the snapshot or the one its local factory provides),
// buffers and replays the events that reached the daemon while it moved, and activates it when
// the orchestrator says so. Each entry returns the messages to send or an error for the packet
// path to drop; failures after the snapshot is whole are answered with MigrationFailed instead.
// A copy restored and not yet activated belongs to one snapshot of the daemon: that snapshot again
// is answered RestoreComplete from it, an older one is refused (an error, no answer), and a newer
// one, which only a later migration of the daemon sends, takes its place. Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"
#include "src/adapter/qel/grivix/migration_identity_transport.hpp"
#include "src/adapter/qel/grivix/snapshot_reassembly.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::grivix {

using MigrationAnswers = std::vector<lifecycle::OutboundMessage>;
using MigrationOutcome = Result<MigrationAnswers, lifecycle::MigrationError>;

// The optional parts a node gives its target role.
struct MigrationTargetHooks {
  std::shared_ptr<MigrationIdentityTransport> identity_transport;
  std::function<bool()> accepts_migrations;
  std::function<void(uint64_t origin)> on_restored;
};

class MigrationTarget {
 public:
  MigrationTarget(std::shared_ptr<DaemonRegistry> registry, Clock& clock, MigrationTargetHooks hooks = {},
                  ReassemblyLimits limits = {})
      : table_(std::move(registry), clock), reassembly_(clock, limits), hooks_(std::move(hooks)) {}

  MigrationTargetTable& table() { return table_; }
  SnapshotReassemblyTable& reassembly() { return reassembly_; }
  // Messages refused because they came from another node than the daemon's principal.
  uint64_t refused_peers() const { return refused_peers_.load(std::memory_order_relaxed); }

  // One chunk of a daemon's snapshot from `principal`. `record_source` is the source named by this
  // node's own orchestrator record, when it holds one.
  MigrationOutcome restore_migrated_daemon(const lifecycle::MigrationMessage::SnapshotReady& chunk, uint64_t principal,
                                           std::optional<uint64_t> record_source = std::nullopt);
  MigrationOutcome buffered_events(lifecycle::MigrationMessage::BufferedEvents message, uint64_t from);
  MigrationOutcome activate_target(uint64_t origin, uint64_t from);

  // Forgets the daemon's arrival and answers `destination` with MigrationFailed.
  MigrationOutcome abort_incoming(uint64_t origin, uint64_t destination, lifecycle::MigrationFailureReason reason);
  MigrationOutcome abort_incoming_with_text(uint64_t origin, uint64_t destination, std::string text);

 private:
  MigrationOutcome restore_whole(uint64_t origin, uint64_t seq_through, const std::vector<uint8_t>& bytes,
                                 uint64_t principal, std::optional<uint64_t> record_source);
  MigrationOutcome answer(uint64_t origin, uint64_t fallback, lifecycle::MigrationMessage::Body body) const;

  MigrationTargetTable table_;
  SnapshotReassemblyTable reassembly_;
  std::atomic<uint64_t> refused_peers_{0};
  MigrationTargetHooks hooks_;
};

// One encoded answer to `destination`.
Result<lifecycle::OutboundMessage, lifecycle::MigrationError> migration_answer(uint64_t destination,
                                                                               lifecycle::MigrationMessage::Body body);
// The same as the whole outcome of a message.
MigrationOutcome migration_answers(uint64_t destination, lifecycle::MigrationMessage::Body body);

}  // namespace qel::grivix
