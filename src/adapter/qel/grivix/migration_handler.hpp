#pragma once
// A node's end of the daemon-migration subprotocol. Each received message is handled by whichever
// role it calls for: orchestrator (this node's records), target or source. The handler never sends
// by itself: it returns the encoded answers with their destinations, or an error for the packet
// path to drop. `deliver` is the loop a node runs around it: answers addressed to the local node are
// handed back in as if received from it, first in first out, at most 32 per received message.
//
// Messages are checked against the principals the tables already hold: SnapshotReady against the
// record's source, else the daemon's principal, else the principal pinned by its factory (and with
// none of these it is refused: nobody may make itself a daemon's principal); RestoreComplete,
// ReplayComplete and ActivateAck against the record's target; CleanupComplete against the
// record's source; MigrationFailed against any node the migration names or the factory pins, and
// for a daemon with none of these it is heard (`on_failed`) and changes nothing. Refusals answer
// nothing and are counted.
//
// A migration this node orchestrates that has not moved for `stall_limit` (no chunk passed, no
// answer came) while the source still holds the daemon (phases Snapshot to Replay) is given up by
// `fail_stalled`: the record goes, this node forgets the migration as on a MigrationFailed, and
// the source and target are told with MigrationFailed (StateFailed "migration stalled: ..."), so
// the daemon keeps running on the source and the target drops its reassembly and any restored
// copy. From the cutover on the migration only goes forward, and what it waits on is sent again
// (`repeat_unanswered`, every `repeat_interval`: a quarter of the stall limit, within 0.1 to 10 s)
// until its answer comes: CutoverNotify until the source answers CleanupComplete (or refuses with
// MigrationFailed, which ends the migration), then ActivateTarget until the target answers
// ActivateAck. A message goes again only to a node whose announcement carries the settle tag
// (`kMigrationSettleFeatureTag`; this node itself included), only once that node has been heard
// since the message last went, and at most `kMigrationRepeatLimit` times in a phase; past that
// the record says nothing more and waits for its answer (a late one still ends it). A node of
// this build answers a repeat as the first (a source refuses the cutover of a daemon it runs,
// see migration_source.hpp), and one with nothing of the daemon to activate answers a repeated
// ActivateTarget from a node that takes the settle messages with MigrationFailed, which ends the
// record. A node whose announcement lacks the tag (a plain node) is told each message once: a
// plain source answers a notice for a daemon it holds no entry for with CleanupComplete, even one
// it runs again after a restart, so a repeat could put the daemon on two nodes. One whose
// announcement is not known here yet gets nothing more until it is.
//
// For `stall_limit` after a migration of a daemon failed here, a SnapshotReady for that daemon
// without an orchestrator record is refused: chunks still on their way must not rebuild the
// snapshot and restore the daemon on a target while it runs on the source. Only the first chunk
// of another snapshot than the failed one's (when this node knew that one) is let through: it
// begins a new migration. A target drops a partial snapshot that has had no chunk for
// `stall_limit`.
//
// A MigrationFailed from the source of a migration this node orchestrates goes on to its target
// when that is another node (the target hears only this node), so the target drops the copy it
// restored: among them the source's refusal of a cutover of a daemon it still runs (see
// migration_source.hpp).
//
// Messages name no migration, only the daemon, so messages of a migration of it that ended can
// reach a record made for a new one. The record refuses what cannot be its own: RestoreComplete
// before any of its snapshot passed here (phase Snapshot) or naming another snapshot than the one
// it moves, and ReplayComplete before its restore was reported (phases Snapshot to Restore); both
// answer nothing, so they drive no cutover.
//
// A source gives up a migration whose remote orchestrator is gone: its session with this node is
// gone or was replaced (the orchestrator started anew) since it asked for the snapshot, or it has
// been silent (no packet, heartbeats included) for `stall_limit`; never once a CutoverNotify has
// taken the entry (the cutover and the let-go are decided under the entry's lock, and a let-go
// entry is cut over by nothing). The outgoing entry goes, this node forgets the migration as on a
// MigrationFailed (`on_failed` hears StateFailed "migration orchestrator ... gone: ..."), and the
// target, when it is another node, is sent that MigrationFailed; the daemon never stopped running
// here. A target that answers only to the orchestrator refuses it from the source: it hears the
// failure from the orchestrator, which passes on the source's refusal of the cutover once it is
// back. `fail_orphaned` does it for every entry (the node's upkeep calls it), and a TakeSnapshot
// for a daemon whose entry has lost its orchestrator does it first, so the next migration of the
// daemon is not refused as already migrating. Without `set_peer_sessions` no orchestrator counts
// as gone.
//
// The source settles what its orchestrator may no longer: with a target on a third node that
// takes the settle messages (it announces `kMigrationSettleFeatureTag`: `set_settle_peers`), a
// source whose outgoing entry ends tells the target itself, with SourceSettled naming the snapshot,
// whether it kept the daemon (let go, or failed by its orchestrator or this node) or retired it (a
// cutover), and says it again every `repeat_interval` until the target answers SettledAck (once
// heard since the last saying, at most `kMigrationRepeatLimit` times, then forgets it); for a
// target whose announcement is not known here at that moment (a session just come back) the word
// waits until it is, and it is forgotten if the target turns out not to take it. The target acts
// on that word only for the copy or the partial snapshot of that very snapshot, and only when it
// comes from that snapshot's source or its principal: kept, it drops them as on a
// MigrationFailed; retired, it activates the copy (ActivateAck to its principal). It learns the
// source from its own record, from the principal when that is the source, or from SnapshotSource,
// which an orchestrator on a third node sends a target that takes the settle messages before the
// snapshot's first chunk (and again with its answer to RestoreComplete). A target answers every
// SourceSettled with SettledAck, whatever it did. Any other node gets only the messages it already
// takes: a let-go is told it with MigrationFailed as before. What goes again goes as a single
// datagram (the node's upkeep sends it so), whatever form the first saying took: a repeat must
// not wait behind, or on, a migration stream that lost what it carried.
//
// A copy restored here and never activated does not bind the daemon to its principal: a snapshot
// of it from the principal its factory pins now begins that one's migration, and replaces the copy.
// Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"
#include "src/adapter/qel/grivix/migration_source.hpp"
#include "src/adapter/qel/grivix/migration_target.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::grivix {

inline constexpr std::size_t kMaxLocalMigrationDeliveries = 32;
// A migration that has not moved for this long before its cutover is given up.
inline constexpr std::chrono::seconds kMigrationStallLimit{30};
// The bounds of the pace at which unanswered messages go again.
inline constexpr Nanos kMigrationRepeatMin = std::chrono::milliseconds(100);
inline constexpr Nanos kMigrationRepeatMax = std::chrono::seconds(10);
// How often one unanswered message goes again at most (each time to a node heard since the last).
inline constexpr uint32_t kMigrationRepeatLimit = 8;

struct MigrationHandlerConfig {
  uint64_t local_node = 0;
  AuthorizedOrchestrators authorized_orchestrators;
  std::shared_ptr<MigrationIdentityTransport> identity_transport;
  std::function<void(uint64_t origin)> on_restored;
  std::function<void(uint64_t origin)> on_cutover;
  std::function<bool()> accepts_migrations;
  std::function<void(uint64_t origin, lifecycle::MigrationFailureReason)> on_failed;
  // See `fail_stalled`.
  Nanos stall_limit = kMigrationStallLimit;
};

// This node's current session with a peer: its id, and how long the peer has been silent on it
// while this node read its socket (time spent on other work, with what came in waiting unread,
// does not count).
struct PeerSessionState {
  uint64_t session_id = 0;
  Nanos silent_for{0};
};
// The node's current session with `node`, or none.
using PeerSessions = std::function<std::optional<PeerSessionState>(uint64_t node)>;
// Whether `node` takes the settle messages (it announces so), or none while its announcement is
// not known here.
using SettlePeers = std::function<std::optional<bool>(uint64_t node)>;

// One orchestrator record with its own lock.
struct LockedMigrationRecord {
  std::mutex mu;
  MigrationRecord record;  // guarded by mu
};

class MigrationHandler final : public mesh::MigrationHandler {
 public:
  MigrationHandler(std::shared_ptr<DaemonRegistry> registry, Clock& clock, MigrationHandlerConfig config);

  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> message, uint64_t sender) override;

  // Handles one received message and every answer it addresses to this node in turn; returns what
  // goes to other nodes. When a 33rd local delivery would be needed it and all still queued are
  // dropped (counted).
  std::vector<lifecycle::OutboundMessage> deliver(std::span<const uint8_t> message, uint64_t sender);

  // Drops snapshot reassemblies idle for 300 s; the node calls it from its periodic upkeep.
  std::size_t sweep() { return target_.reassembly().sweep(); }
  // Gives up every stalled migration this node orchestrates (see above); returns the
  // MigrationFailed messages for the other nodes of each. The node calls it from its upkeep.
  std::vector<lifecycle::OutboundMessage> fail_stalled();

  // Sends again what this node's migrations wait on an answer to (see above): CutoverNotify and
  // ActivateTarget of the migrations it orchestrates, the word of the ones it was the source of.
  // The node calls it from its upkeep.
  std::vector<lifecycle::OutboundMessage> repeat_unanswered();
  Nanos repeat_interval() const;

  // How this node sees its sessions with peers (the node installs it; see above).
  void set_peer_sessions(PeerSessions sessions);
  // Which peers take the settle messages (the node installs it; without it, none does).
  void set_settle_peers(SettlePeers peers);
  // Gives up every outgoing migration whose orchestrator is gone (see above); returns the
  // MigrationFailed messages for the targets of each. The node calls it from its upkeep.
  std::vector<lifecycle::OutboundMessage> fail_orphaned();
  // A node that was stopped (SIGSTOP, a paused VM) for `stopped` did not hear its orchestrators
  // for as long, and what they said meanwhile may never come (a stream gives up on a peer silent
  // past the dead mark): when that passes the silence limit, every outgoing migration of a remote
  // orchestrator is let go as if it had been silent (not once a cutover took it). The node's
  // upkeep calls it with the gap between its ticks.
  std::vector<lifecycle::OutboundMessage> fail_after_stop(Nanos stopped);
  // The stall and silence limit (the config's `stall_limit` until set here).
  void set_stall_limit(Nanos limit);
  Nanos stall_limit() const;

  // Starts orchestrating a migration: a new record in phase Snapshot.
  void add_record(uint64_t origin, uint64_t source_node, uint64_t target_node);
  std::optional<MigrationRecord> record(uint64_t origin) const;

  MigrationSource& source() { return source_; }
  MigrationTarget& target() { return target_; }
  uint64_t local_node() const { return config_.local_node; }
  // Messages refused for their sender, across every role.
  uint64_t refused_peers() const;
  uint64_t dropped_local_deliveries() const { return dropped_local_.load(std::memory_order_relaxed); }
  // Words this node, as a source, still says again until their target acknowledges them.
  std::size_t settlements() const { return settlements_.size(); }

 private:
  using Message = lifecycle::MigrationMessage;
  MigrationOutcome snapshot_ready(const Message::SnapshotReady& m, uint64_t from);
  MigrationOutcome restore_complete(const Message::RestoreComplete& m, uint64_t from);
  MigrationOutcome replay_complete(const Message::ReplayComplete& m, uint64_t from);
  MigrationOutcome cleanup_complete(const Message::CleanupComplete& m, uint64_t from);
  MigrationOutcome activate_ack(const Message::ActivateAck& m, uint64_t from);
  MigrationOutcome migration_failed(const Message::MigrationFailed& m, uint64_t from);
  MigrationOutcome cutover_notify(const Message::CutoverNotify& m, uint64_t from);
  MigrationOutcome activate_target(uint64_t origin, uint64_t from);
  MigrationOutcome snapshot_source(const Message::SnapshotSource& m, uint64_t from);
  MigrationOutcome source_settled(const Message::SourceSettled& m, uint64_t from);
  MigrationOutcome settled_ack(const Message::SettledAck& m, uint64_t from);
  // Who may send the daemon's snapshot here (none: nobody may).
  std::optional<uint64_t> snapshot_principal(uint64_t origin, uint64_t from, std::optional<uint64_t> record_source);
  // Whether `node` takes the settle messages; none while not known.
  std::optional<bool> takes_settle(uint64_t node) const;
  // The word this node owes, as the source, the target of `entry` (a migration that ended with
  // `outcome`): kept to be said again, and its first saying; nothing when it owes none.
  MigrationAnswers settle(uint64_t origin, OutgoingMigration& entry, lifecycle::SettleOutcome outcome);
  // Checks chunk 0 of a snapshot passing through this orchestrator and advances the record.
  Status<lifecycle::MigrationError> validate_snapshot_chunk0(const Message::SnapshotReady& m);
  MigrationOutcome refuse(uint64_t origin, uint64_t from, uint64_t expected);
  // What a MigrationFailed does on this node once its sender passed: every role forgets X. The
  // word owed to the target when this node was X's source (`failed_by`: the node the failure came
  // from, 0 for this node's own).
  MigrationAnswers forget_migration(uint64_t origin, const lifecycle::MigrationFailureReason& reason,
                                    uint64_t failed_by = 0);
  MigrationOutcome take_snapshot(const Message::TakeSnapshot& m, uint64_t from);
  // Why the orchestrator of an outgoing entry counts as gone, or none while it does not; notes
  // the orchestrator's session the first time it is seen.
  std::optional<std::string> orchestrator_gone(OutgoingMigration& entry);
  // Gives up X's outgoing migration held in `entry` (not one made anew meanwhile); the messages
  // that tell its target.
  MigrationAnswers give_up_outgoing(uint64_t origin, const std::shared_ptr<OutgoingMigration>& entry,
                                    const std::string& why);
  std::shared_ptr<LockedMigrationRecord> find(uint64_t origin) const {
    return records_.get(origin).value_or(nullptr);
  }

  Clock& clock_;
  MigrationHandlerConfig config_;
  std::atomic<int64_t> stall_limit_ns_;
  MigrationSource source_;
  MigrationTarget target_;
  wire::ShardedMap<uint64_t, std::shared_ptr<LockedMigrationRecord>> records_;
  // When a migration of the daemon last failed here, and its snapshot when this node knew it.
  struct FailedHere {
    MonoTime at{};
    std::optional<lifecycle::SnapshotMark> snapshot;
  };
  wire::ShardedMap<uint64_t, FailedHere> failed_at_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> dropped_local_{0};
  runtime::SwapSlot<const PeerSessions> peer_sessions_;
  runtime::SwapSlot<const SettlePeers> settle_peers_;
  // The source's word to a target, until the target acknowledges it.
  struct Settlement {
    uint64_t target = 0;
    lifecycle::SnapshotMark snapshot;
    lifecycle::SettleOutcome outcome = lifecycle::SettleOutcome::Kept;
    MonoTime sent_at{};  // when it was made, or last said
    bool said = false;   // said at least once (the target was known to take it)
    uint32_t repeats = 0;  // said again since the first saying
  };
  wire::ShardedMap<uint64_t, Settlement> settlements_;
};

}  // namespace qel::grivix
