#pragma once
// The receiving end of a daemon migration: it puts the snapshot's chunks back together, restores
// the daemon (with the identity sealed in the snapshot or the one its local factory provides),
// buffers and replays the events that reached the daemon while it moved, and activates it when
// the orchestrator says so. Each entry returns the messages to send or an error for the packet
// path to drop; failures after the snapshot is whole are answered with MigrationFailed instead.
// A copy restored and not yet activated belongs to one snapshot of the daemon and one principal:
// that snapshot again is answered RestoreComplete from it, an older one is refused (an error, no
// answer), and a newer one, which only a later migration of the daemon sends, takes its place, as
// does any snapshot that another principal sends (the node its factory now pins: the handler lets
// only that one through), so a copy never activated binds the daemon to nobody.
//
// The source of a restored copy is the node the restore names (this node's own record, when it
// orchestrates), else the node its principal named for that snapshot (`note_source`: an
// orchestrator on another node names it before the chunks), else the principal itself.
//
// BufferedEvents and ActivateTarget are taken only from the daemon's principal (others are refused
// and counted). A node that orchestrates a migration to itself drives its own restore: it is the
// principal of that copy, so its answers stay on the node. Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"
#include "src/adapter/qel/grivix/migration_identity_transport.hpp"
#include "src/adapter/qel/grivix/snapshot_reassembly.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
      : table_(std::move(registry), clock), reassembly_(clock, limits), clock_(clock), hooks_(std::move(hooks)) {}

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

  // `principal` names `source` as the node the daemon's snapshot `snapshot` comes from: applied to a
  // copy restored from that snapshot for that principal, else kept for its restore (one per daemon,
  // the latest). The caller has checked that `principal` may send the daemon's chunks.
  void note_source(uint64_t origin, uint64_t principal, lifecycle::SnapshotMark snapshot, uint64_t source);
  // The source named for the daemon's snapshot, while it is not restored yet: (principal, source).
  std::optional<std::pair<uint64_t, uint64_t>> noted_source(uint64_t origin, lifecycle::SnapshotMark snapshot) const;
  // The snapshot a source was named for, while the daemon's note is kept.
  std::optional<lifecycle::SnapshotMark> noted_snapshot(uint64_t origin) const;
  void forget_note(uint64_t origin);
  // Drops the names noted `idle` ago or earlier for a daemon with nothing in reassembly; returns
  // the snapshots they named (transfers that never ended), by daemon.
  std::vector<std::pair<uint64_t, lifecycle::SnapshotMark>> sweep_notes(Nanos idle);
  std::size_t notes() const { return notes_.size(); }

  // Forgets the daemon's arrival and answers `destination` with MigrationFailed.
  MigrationOutcome abort_incoming(uint64_t origin, uint64_t destination, lifecycle::MigrationFailureReason reason);
  MigrationOutcome abort_incoming_with_text(uint64_t origin, uint64_t destination, std::string text);

 private:
  MigrationOutcome restore_whole(uint64_t origin, uint64_t seq_through, const std::vector<uint8_t>& bytes,
                                 uint64_t principal, std::optional<uint64_t> record_source);
  MigrationOutcome answer(uint64_t origin, uint64_t fallback, lifecycle::MigrationMessage::Body body) const;

  struct SourceNote {
    uint64_t principal = 0;
    lifecycle::SnapshotMark snapshot;
    uint64_t source = 0;
    MonoTime noted_at{};
  };

  MigrationTargetTable table_;
  SnapshotReassemblyTable reassembly_;
  Clock& clock_;
  wire::ShardedMap<uint64_t, SourceNote> notes_;
  std::atomic<uint64_t> refused_peers_{0};
  MigrationTargetHooks hooks_;
};

// One encoded answer to `destination`.
Result<lifecycle::OutboundMessage, lifecycle::MigrationError> migration_answer(uint64_t destination,
                                                                               lifecycle::MigrationMessage::Body body);
// The same as the whole outcome of a message.
MigrationOutcome migration_answers(uint64_t destination, lifecycle::MigrationMessage::Body body);

}  // namespace qel::grivix
