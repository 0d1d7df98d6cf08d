#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <variant>

namespace qel::grivix {

using lifecycle::MigrationError;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using lifecycle::OutboundMessage;
using lifecycle::SettleOutcome;
using lifecycle::SnapshotMark;

namespace {

void move_to(MigrationRecord& r, MigrationPhase from, MigrationPhase to, MonoTime now) {
  r.last_progress_at = now;
  if (r.phase != from) return;
  r.phase = to;
  r.phase_started_at = now;
  r.repeats = 0;  // another message to wait on
}

// Before the cutover the source still runs the daemon, so the migration can still be given up.
bool may_give_up(MigrationPhase phase) {
  return phase == MigrationPhase::Snapshot || phase == MigrationPhase::Transfer || phase == MigrationPhase::Restore ||
         phase == MigrationPhase::Replay;
}

}  // namespace

MigrationHandler::MigrationHandler(std::shared_ptr<DaemonRegistry> registry, Clock& clock, MigrationHandlerConfig config)
    : clock_(clock),
      config_(std::move(config)),
      stall_limit_ns_(config_.stall_limit.count()),
      source_(registry, config_.local_node, config_.authorized_orchestrators,
              MigrationSourceHooks{config_.identity_transport, config_.on_cutover}),
      target_(registry, clock,
              MigrationTargetHooks{config_.identity_transport, config_.accepts_migrations, config_.on_restored}) {}

void MigrationHandler::add_record(uint64_t origin, uint64_t source_node, uint64_t target_node) {
  auto entry = std::make_shared<LockedMigrationRecord>();
  const MonoTime now = clock_.now();
  entry->record = MigrationRecord{origin, source_node, target_node, MigrationPhase::Snapshot, now};
  entry->record.last_progress_at = now;
  records_.insert_or_assign(origin, std::move(entry));
}

std::optional<MigrationRecord> MigrationHandler::record(uint64_t origin) const {
  const auto entry = find(origin);
  if (!entry) return std::nullopt;
  wire::MutexLock lock(entry->mu);
  return entry->record;
}

uint64_t MigrationHandler::refused_peers() const {
  return refused_.load(std::memory_order_relaxed) + source_.refused_peers() + target_.refused_peers();
}

MigrationOutcome MigrationHandler::refuse(uint64_t origin, uint64_t from, uint64_t expected) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  return MigrationError::wrong_peer(origin, from, expected);
}

Result<std::vector<OutboundMessage>, MigrationError> MigrationHandler::handle_migration_message(
    std::span<const uint8_t> bytes, uint64_t from) {
  auto decoded = MigrationMessage::decode(bytes);
  if (!decoded) return decoded.error();
  return std::visit(
      [&](auto& m) -> MigrationOutcome {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MigrationMessage::TakeSnapshot>) {
          return take_snapshot(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::SnapshotReady>) {
          return snapshot_ready(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::RestoreComplete>) {
          return restore_complete(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::ReplayComplete>) {
          return replay_complete(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::CutoverNotify>) {
          return cutover_notify(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::CleanupComplete>) {
          return cleanup_complete(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::MigrationFailed>) {
          return migration_failed(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::BufferedEvents>) {
          return target_.buffered_events(std::move(m), from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::ActivateTarget>) {
          return activate_target(m.daemon_origin, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::ActivateAck>) {
          return activate_ack(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::SnapshotSource>) {
          return snapshot_source(m, from);
        } else if constexpr (std::is_same_v<T, MigrationMessage::SourceSettled>) {
          return source_settled(m, from);
        } else {
          static_assert(std::is_same_v<T, MigrationMessage::SettledAck>);
          return settled_ack(m, from);
        }
      },
      decoded->body);
}

void MigrationHandler::set_peer_sessions(PeerSessions sessions) {
  peer_sessions_.store(sessions ? std::make_shared<const PeerSessions>(std::move(sessions)) : nullptr);
}

void MigrationHandler::set_settle_peers(SettlePeers peers) {
  settle_peers_.store(peers ? std::make_shared<const SettlePeers>(std::move(peers)) : nullptr);
}

std::optional<bool> MigrationHandler::takes_settle(uint64_t node) const {
  const std::shared_ptr<const SettlePeers> peers = settle_peers_.load();
  if (!peers) return false;
  return (*peers)(node);
}

Nanos MigrationHandler::repeat_interval() const {
  return std::clamp<Nanos>(stall_limit() / 4, kMigrationRepeatMin, kMigrationRepeatMax);
}

void MigrationHandler::set_stall_limit(Nanos limit) { stall_limit_ns_.store(limit.count(), std::memory_order_relaxed); }

Nanos MigrationHandler::stall_limit() const { return Nanos(stall_limit_ns_.load(std::memory_order_relaxed)); }

std::optional<std::string> MigrationHandler::orchestrator_gone(OutgoingMigration& entry) {
  const std::shared_ptr<const PeerSessions> sessions = peer_sessions_.load();
  if (!sessions) return std::nullopt;
  wire::MutexLock lock(entry.mu);
  // From the cutover on the daemon is being handed over here: the migration only goes forward.
  if (entry.phase == MigrationPhase::Cutover) return std::nullopt;
  if (entry.orchestrator == config_.local_node) return std::nullopt;
  const std::optional<PeerSessionState> now = (*sessions)(entry.orchestrator);
  if (!now) return "its session is gone";
  if (entry.orchestrator_session && *entry.orchestrator_session != now->session_id) {
    return "its session was replaced";
  }
  if (now->silent_for >= stall_limit()) {
    return fmt::format("silent for {} s", std::chrono::duration_cast<std::chrono::seconds>(now->silent_for).count());
  }
  if (!entry.orchestrator_session) entry.orchestrator_session = now->session_id;
  return std::nullopt;
}

MigrationAnswers MigrationHandler::give_up_outgoing(uint64_t x, const std::shared_ptr<OutgoingMigration>& entry,
                                                    const std::string& why) {
  uint64_t orchestrator = 0;
  uint64_t target = 0;
  {
    wire::MutexLock lock(entry->mu);
    orchestrator = entry->orchestrator;
    target = entry->target_node;
  }
  // Not once a cutover has taken the entry (checked under its lock), nor a migration made anew.
  if (!source_.table().let_go(x, entry)) return {};
  const auto reason = lifecycle::MigrationFailureReason::state_failed(
      fmt::format("migration orchestrator {:#x} gone: {}", orchestrator, why));
  MigrationAnswers out = forget_migration(x, reason);
  // The gone orchestrator is not told: were it back with a new migration of the daemon, this
  // failure would end that one. A target that takes the source's word gets that, until it
  // answers; any other, the failure.
  MigrationAnswers word = settle(x, *entry, SettleOutcome::Kept);
  if (!word.empty()) {
    for (OutboundMessage& m : word) out.push_back(std::move(m));
  } else if (target != config_.local_node && target != orchestrator) {
    if (auto failed = migration_answer(target, MigrationMessage::MigrationFailed{x, reason})) {
      out.push_back(std::move(*failed));
    }
  }
  return out;
}

std::vector<OutboundMessage> MigrationHandler::fail_orphaned() {
  std::vector<OutboundMessage> out;
  for (const auto& item : source_.table().entries()) {
    const auto why = orchestrator_gone(*item.second);
    if (!why) continue;
    for (OutboundMessage& m : give_up_outgoing(item.first, item.second, *why)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<OutboundMessage> MigrationHandler::fail_after_stop(Nanos stopped) {
  if (stopped < stall_limit()) return {};
  const std::string why = fmt::format("not heard for {} s, this node was stopped",
                                      std::chrono::duration_cast<std::chrono::seconds>(stopped).count());
  std::vector<OutboundMessage> out;
  for (const auto& item : source_.table().entries()) {
    {
      wire::MutexLock lock(item.second->mu);
      if (item.second->orchestrator == config_.local_node) continue;
    }
    for (OutboundMessage& m : give_up_outgoing(item.first, item.second, why)) out.push_back(std::move(m));
  }
  return out;
}

MigrationOutcome MigrationHandler::take_snapshot(const MigrationMessage::TakeSnapshot& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  // An entry whose orchestrator is gone no longer holds the daemon back.
  MigrationAnswers out;
  if (const std::shared_ptr<OutgoingMigration> held = source_.table().get(x)) {
    if (const auto why = orchestrator_gone(*held)) out = give_up_outgoing(x, held, *why);
  }
  auto taken = source_.take_snapshot(x, m.target_node, from);
  if (!taken) return taken;
  // Notes the asking orchestrator's session now, so a new one of it is seen as such.
  if (const std::shared_ptr<OutgoingMigration> made = source_.table().get(x)) (void)orchestrator_gone(*made);
  if (out.empty()) return taken;
  for (OutboundMessage& a : *taken) out.push_back(std::move(a));
  return out;
}

std::vector<OutboundMessage> MigrationHandler::deliver(std::span<const uint8_t> message, uint64_t sender) {
  std::vector<OutboundMessage> remote;
  std::deque<std::vector<uint8_t>> local;
  auto sort = [&](std::vector<OutboundMessage> answers) {
    for (OutboundMessage& m : answers) {
      if (m.destination == config_.local_node) {
        local.push_back(std::move(m.bytes));
      } else {
        remote.push_back(std::move(m));
      }
    }
  };
  if (auto first = handle_migration_message(message, sender)) sort(std::move(*first));
  std::size_t delivered = 0;
  while (!local.empty()) {
    if (delivered == kMaxLocalMigrationDeliveries) {
      dropped_local_.fetch_add(local.size(), std::memory_order_relaxed);
      break;
    }
    ++delivered;
    std::vector<uint8_t> next = std::move(local.front());
    local.pop_front();
    if (auto answers = handle_migration_message(next, config_.local_node)) sort(std::move(*answers));
  }
  return remote;
}

Status<MigrationError> MigrationHandler::validate_snapshot_chunk0(const MigrationMessage::SnapshotReady& m) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  if (!entry) return MigrationError::daemon_not_found(x);
  wire::MutexLock lock(entry->mu);
  MigrationRecord& r = entry->record;
  r.last_progress_at = clock_.now();
  if (m.chunk_index != 0) return Unit{};
  const std::vector<uint8_t>& b = m.snapshot_bytes;
  if (b.size() <= 36) {
    return MigrationError::state_failed(fmt::format(
        "SnapshotReady chunk 0 is {} bytes — too short for snapshot envelope (need >= 37)", b.size()));
  }
  if (!(b[0] == 'C' && b[1] == 'D' && b[2] == 'S' && b[3] == '1')) {
    return MigrationError::state_failed(
        fmt::format("SnapshotReady chunk 0 has wrong magic bytes: [{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
  }
  if (b[4] != kDaemonSnapshotVersion) {
    return MigrationError::state_failed(fmt::format("SnapshotReady chunk 0 carries snapshot version {} (expected {})",
                                                    b[4], kDaemonSnapshotVersion));
  }
  const uint64_t origin = identity::derive_origin_hash(std::span<const uint8_t, 32>(b.data() + 5, 32));
  if (origin != x) {
    return MigrationError::state_failed(
        fmt::format("SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}", origin, x));
  }
  if (m.total_chunks == 1) {
    auto parsed = DaemonSnapshot::parse(b);
    if (!parsed) return snapshot_parse_failed();
    if (m.seq_through != parsed->through_seq) {
      return MigrationError::state_failed(fmt::format("SnapshotReady: wire seq_through {} disagrees with snapshot.through_seq {}",
                                                      m.seq_through, parsed->through_seq));
    }
    if (r.phase == MigrationPhase::Snapshot) {
      if (auto staged = stage_snapshot(r, std::move(*parsed), clock_.now()); !staged) return staged.error();
    }
  } else {
    move_to(r, MigrationPhase::Snapshot, MigrationPhase::Transfer, clock_.now());
  }
  // The newest snapshot whose chunk 0 passed is the one this migration moves: an older one is
  // left over from a migration of the daemon that ended.
  if (!r.snapshot_seq || m.seq_through >= *r.snapshot_seq) r.snapshot_created_at = snapshot_created_at(b);
  r.snapshot_seq = std::max(r.snapshot_seq.value_or(0), m.seq_through);
  r.progress = 1;
  return Unit{};
}

MigrationOutcome MigrationHandler::snapshot_ready(const MigrationMessage::SnapshotReady& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  std::optional<uint64_t> source_node;
  std::optional<uint64_t> target_node;
  if (entry) {
    wire::MutexLock lock(entry->mu);
    source_node = entry->record.source_node;
    target_node = entry->record.target_node;
  }
  const std::optional<uint64_t> principal = snapshot_principal(x, from, source_node);
  // Without a principal the sender would make itself the daemon's: refused.
  if (!principal) return refuse(x, from, 0);
  if (*principal != from) return refuse(x, from, *principal);

  if (!entry) {
    if (const auto failed = failed_at_.get(x); failed && clock_.now() - failed->at < stall_limit()) {
      // The first chunk of another snapshot begins a new migration; the rest are the failed one's.
      const auto created = m.chunk_index == 0 ? snapshot_created_at(m.snapshot_bytes) : std::nullopt;
      if (!failed->snapshot || !created || SnapshotMark{m.seq_through, *created} == *failed->snapshot) {
        return MigrationError::state_failed(
            fmt::format("SnapshotReady for daemon {:#x} refused: its migration failed here moments ago", x));
      }
      using Map = decltype(failed_at_)::Map;
      failed_at_.with_write(x, [](Map& map, const auto& key) { map.erase(key); });
    }
    return target_.restore_migrated_daemon(m, from);
  }
  if (*target_node != config_.local_node) {
    if (auto checked = validate_snapshot_chunk0(m); !checked) return checked.error();
    MigrationAnswers out;
    // A target that takes the settle messages learns first where the snapshot comes from.
    if (m.chunk_index == 0 && *source_node != config_.local_node && takes_settle(*target_node).value_or(false)) {
      if (const auto created = snapshot_created_at(m.snapshot_bytes)) {
        auto named = migration_answer(*target_node, MigrationMessage::SnapshotSource{
                                                        x, SnapshotMark{m.seq_through, *created}, *source_node});
        if (!named) return named.error();
        out.push_back(std::move(*named));
      }
    }
    auto forwarded = migration_answer(*target_node, m);
    if (!forwarded) return forwarded.error();
    out.push_back(std::move(*forwarded));
    return out;
  }
  (void)validate_snapshot_chunk0(m);
  // This node is the target and the orchestrator: it drives its own restore, so it is the
  // principal its answers go to and ActivateTarget is accepted from.
  return target_.restore_migrated_daemon(m, config_.local_node, source_node);
}

MigrationOutcome MigrationHandler::restore_complete(const MigrationMessage::RestoreComplete& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  if (!entry) return MigrationError::daemon_not_found(x);
  std::optional<MigrationMessage::SnapshotSource> named;
  {
    wire::MutexLock lock(entry->mu);
    MigrationRecord& r = entry->record;
    if (from != r.target_node) return refuse(x, from, r.target_node);
    // A restore of another snapshot than this migration's (or before any of it passed here) is
    // one of a migration of the daemon that ended: answering it would drive this one to its
    // cutover on a copy this migration did not move.
    if (r.phase == MigrationPhase::Snapshot) return MigrationError::wrong_phase(MigrationPhase::Transfer, r.phase);
    if (r.snapshot_seq && *r.snapshot_seq != m.seq_through) {
      return MigrationError::state_failed(
          fmt::format("RestoreComplete for daemon {:#x} names snapshot {}, this migration moves snapshot {}", x,
                      m.seq_through, *r.snapshot_seq));
    }
    move_to(r, MigrationPhase::Transfer, MigrationPhase::Restore, clock_.now());
    move_to(r, MigrationPhase::Restore, MigrationPhase::Replay, clock_.now());
    r.progress = 2;
    if (r.source_node != config_.local_node && from != config_.local_node && r.snapshot_seq &&
        r.snapshot_created_at && takes_settle(from).value_or(false)) {
      named = MigrationMessage::SnapshotSource{x, SnapshotMark{*r.snapshot_seq, *r.snapshot_created_at}, r.source_node};
    }
  }
  MigrationAnswers out;
  if (named) {
    auto note = migration_answer(from, *named);
    if (!note) return note.error();
    out.push_back(std::move(*note));
  }
  auto buffered = migration_answer(from, MigrationMessage::BufferedEvents{x, {}});
  if (!buffered) return buffered.error();
  out.push_back(std::move(*buffered));
  return out;
}

MigrationOutcome MigrationHandler::replay_complete(const MigrationMessage::ReplayComplete& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  if (!entry) return MigrationError::daemon_not_found(x);
  uint64_t target_node = 0;
  {
    wire::MutexLock lock(entry->mu);
    MigrationRecord& r = entry->record;
    if (from != r.target_node) return refuse(x, from, r.target_node);
    // Before this migration's restore was reported the target cannot have replayed it: the
    // report is one of a migration that ended, and must not cut this one over.
    if (r.phase == MigrationPhase::Snapshot || r.phase == MigrationPhase::Transfer || r.phase == MigrationPhase::Restore) {
      return MigrationError::wrong_phase(MigrationPhase::Replay, r.phase);
    }
    r.target_head = m.head_link;
    r.target_head_sequence = m.head_link.sequence;
    move_to(r, MigrationPhase::Replay, MigrationPhase::Cutover, clock_.now());
    r.progress = 4;
    r.last_sent_at = clock_.now();
    target_node = r.target_node;
  }
  const auto again = record(x);
  return migration_answers(again ? again->source_node : from, MigrationMessage::CutoverNotify{x, target_node});
}

MigrationOutcome MigrationHandler::cutover_notify(const MigrationMessage::CutoverNotify& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  // The source's checks come first: a refused notice must not move this node's record either.
  const std::optional<uint64_t> orchestrator = source_.table().outgoing_orchestrator(x);
  std::shared_ptr<OutgoingMigration> cut;
  auto out = source_.cutover_notify(x, m.target_node, from, &cut);
  if (!out) return out;
  // Retired: the target is owed that word too.
  if (cut) {
    for (OutboundMessage& w : settle(x, *cut, SettleOutcome::Retired)) out->push_back(std::move(w));
  }
  if (orchestrator && *orchestrator == config_.local_node && !source_.runs(x)) {
    if (const auto entry = find(x)) {
      wire::MutexLock lock(entry->mu);
      move_to(entry->record, MigrationPhase::Cutover, MigrationPhase::Complete, clock_.now());
      entry->record.progress = 5;
    }
  }
  return out;
}

MigrationOutcome MigrationHandler::cleanup_complete(const MigrationMessage::CleanupComplete& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  if (!entry) return MigrationError::daemon_not_found(x);
  {
    wire::MutexLock lock(entry->mu);
    MigrationRecord& r = entry->record;
    if (from != r.source_node) return refuse(x, from, r.source_node);
    move_to(r, MigrationPhase::Cutover, MigrationPhase::Complete, clock_.now());
    r.progress = 5;
    r.last_sent_at = clock_.now();
  }
  const auto again = record(x);
  return migration_answers(again ? again->target_node : from, MigrationMessage::ActivateTarget{x});
}

MigrationOutcome MigrationHandler::activate_ack(const MigrationMessage::ActivateAck& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  const auto entry = find(x);
  if (!entry) return MigrationError::daemon_not_found(x);
  {
    wire::MutexLock lock(entry->mu);
    if (from != entry->record.target_node) return refuse(x, from, entry->record.target_node);
  }
  using Map = decltype(records_)::Map;
  records_.with_write(x, [&](Map& map, const auto& key) {
    const auto it = map.find(key);
    if (it != map.end() && it->second == entry) map.erase(it);
  });
  return MigrationAnswers{};
}

MigrationOutcome MigrationHandler::migration_failed(const MigrationMessage::MigrationFailed& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  std::vector<uint64_t> principals;
  if (const auto r = record(x)) {
    principals.push_back(r->source_node);
    principals.push_back(r->target_node);
  }
  if (const auto o = source_.table().outgoing_orchestrator(x)) principals.push_back(*o);
  if (const auto p = target_.table().principal_of(x)) principals.push_back(*p);
  // Before anything of an incoming migration is held, the node its factory pins is the one whose
  // chunks the target takes, so it is the one that may end the transfer.
  if (const auto factory = target_.table().factory(x); factory && factory->pinned_principal) {
    principals.push_back(*factory->pinned_principal);
  }
  if (principals.empty()) {
    // No migration of this daemon is here and none could start without a principal: nothing to
    // forget, and nothing is marked, so no sender can hold off a later migration of it.
    if (config_.on_failed) config_.on_failed(x, m.reason);
    return MigrationAnswers{};
  }
  if (std::find(principals.begin(), principals.end(), from) == principals.end()) {
    return refuse(x, from, principals.front());
  }
  // A failure of the source that this node orchestrates goes on to a target on another node: that
  // target answers only to this node, and would otherwise keep the copy it restored, never to be
  // activated.
  MigrationAnswers out;
  if (const auto r = record(x); r && from == r->source_node && r->target_node != config_.local_node && r->target_node != from) {
    auto passed = migration_answer(r->target_node, MigrationMessage::MigrationFailed{x, m.reason});
    if (!passed) return passed.error();
    out.push_back(std::move(*passed));
  }
  for (OutboundMessage& w : forget_migration(x, m.reason, from)) out.push_back(std::move(w));
  return out;
}

MigrationAnswers MigrationHandler::forget_migration(uint64_t x, const lifecycle::MigrationFailureReason& reason,
                                                    uint64_t failed_by) {
  // The stray chunks of the failed migration are refused for a while (see `fail_stalled`); with its
  // snapshot, when this node knew it, so that another snapshot's first chunk passes.
  std::optional<SnapshotMark> snapshot;
  if (const std::shared_ptr<IncomingMigration> copy = target_.table().incoming(x)) {
    wire::MutexLock lock(copy->mu);
    snapshot = SnapshotMark{copy->snapshot_seq, copy->snapshot_created_at};
  } else if (const auto r = record(x); r && r->snapshot_seq && r->snapshot_created_at) {
    snapshot = SnapshotMark{*r->snapshot_seq, *r->snapshot_created_at};
  } else {
    snapshot = target_.noted_snapshot(x);
  }
  // A failure heard after the transfer was given up here keeps the snapshot noted then.
  if (const auto before = failed_at_.get(x); before && !snapshot) snapshot = before->snapshot;
  failed_at_.insert_or_assign(x, FailedHere{clock_.now(), snapshot});
  if (config_.on_failed) config_.on_failed(x, reason);
  MigrationAnswers out;
  if (const std::shared_ptr<OutgoingMigration> removed = source_.table().remove(x)) {
    bool kept = false;
    {
      wire::MutexLock lock(removed->mu);
      // An entry a cutover has taken is being retired, not kept; a target that failed knows.
      kept = removed->phase != MigrationPhase::Cutover && removed->target_node != failed_by;
    }
    if (kept) out = settle(x, *removed, SettleOutcome::Kept);
  }
  target_.table().forget_incoming(x);
  using Map = decltype(records_)::Map;
  records_.with_write(x, [&](Map& map, const auto& key) { map.erase(key); });
  target_.reassembly().remove(x);
  target_.forget_note(x);
  return out;
}

MigrationAnswers MigrationHandler::settle(uint64_t x, OutgoingMigration& entry, SettleOutcome outcome) {
  uint64_t target = 0;
  uint64_t orchestrator = 0;
  std::optional<SnapshotMark> mark;
  {
    wire::MutexLock lock(entry.mu);
    target = entry.target_node;
    orchestrator = entry.orchestrator;
    if (entry.snapshot) mark = SnapshotMark{entry.snapshot->through_seq, entry.snapshot->created_at_ns};
  }
  // A target that orchestrates hears this node's answers to its own messages.
  if (!mark || target == config_.local_node || target == orchestrator) return {};
  const std::optional<bool> takes = takes_settle(target);
  if (takes == false) return {};
  // Not known yet: said once the target's announcement is.
  settlements_.insert_or_assign(x, Settlement{target, *mark, outcome, clock_.now(), takes.has_value()});
  if (!takes) return {};
  auto word = migration_answer(target, MigrationMessage::SourceSettled{x, *mark, outcome});
  if (!word) return {};
  MigrationAnswers out;
  out.push_back(std::move(*word));
  return out;
}

std::optional<uint64_t> MigrationHandler::snapshot_principal(uint64_t x, uint64_t from,
                                                             std::optional<uint64_t> record_source) {
  if (record_source) return record_source;
  const auto factory = target_.table().factory(x);
  const std::optional<uint64_t> pinned = factory ? factory->pinned_principal : std::nullopt;
  const std::optional<uint64_t> held = target_.table().principal_of(x);
  if (!held) return pinned;
  // A copy never activated binds the daemon to nobody: the principal its factory pins now may
  // begin the daemon's next migration.
  if (pinned && *pinned == from && *held != from) {
    if (const std::shared_ptr<IncomingMigration> copy = target_.table().incoming(x)) {
      wire::MutexLock lock(copy->mu);
      if (copy->phase != MigrationPhase::Cutover) return from;
    }
  }
  return held;
}

MigrationOutcome MigrationHandler::activate_target(uint64_t x, uint64_t from) {
  // Nothing of the daemon here (this node started anew, or never had it): a node that says so
  // again until answered hears that it is over.
  if (!target_.table().incoming(x) && !target_.table().completed(x) && takes_settle(from).value_or(false)) {
    return migration_answers(from, MigrationMessage::MigrationFailed{
                                       x, lifecycle::MigrationFailureReason::state_failed(
                                              fmt::format("nothing of daemon {:#x} here to activate", x))});
  }
  return target_.activate_target(x, from);
}

MigrationOutcome MigrationHandler::snapshot_source(const MigrationMessage::SnapshotSource& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  // This node orchestrates the daemon's migration: its record names the source.
  if (find(x)) return MigrationAnswers{};
  const std::optional<uint64_t> principal = snapshot_principal(x, from, std::nullopt);
  if (!principal) return refuse(x, from, 0);
  if (*principal != from) return refuse(x, from, *principal);
  target_.note_source(x, from, m.snapshot, m.source_node);
  return MigrationAnswers{};
}

MigrationOutcome MigrationHandler::source_settled(const MigrationMessage::SourceSettled& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  // Heard, whatever comes of it: the source stops saying it.
  auto heard = migration_answer(from, MigrationMessage::SettledAck{x, m.snapshot});
  if (!heard) return heard.error();
  MigrationAnswers out;
  out.push_back(std::move(*heard));
  // This node orchestrates the daemon's migration: its record decides.
  if (find(x)) return out;
  // What this node holds of that very snapshot, and who may settle it: its source or principal.
  std::optional<uint64_t> principal;
  uint64_t source = 0;
  bool activated = false;
  const std::shared_ptr<IncomingMigration> copy = target_.table().incoming(x);
  if (copy) {
    wire::MutexLock lock(copy->mu);
    if (SnapshotMark{copy->snapshot_seq, copy->snapshot_created_at} == m.snapshot) {
      principal = copy->principal;
      source = copy->source_node;
      activated = copy->phase == MigrationPhase::Cutover;
    }
  } else if (const auto named = target_.noted_source(x, m.snapshot)) {
    principal = named->first;
    source = named->second;
  }
  if (!principal) return out;
  if (from != source && from != *principal) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  if (m.outcome == SettleOutcome::Kept) {
    // Kept on the source: the copy never activated and the partial snapshot go.
    if (activated) return out;
    const auto reason = lifecycle::MigrationFailureReason::state_failed(
        fmt::format("migration source {:#x} kept daemon {:#x}", from, x));
    for (OutboundMessage& w : forget_migration(x, reason, from)) out.push_back(std::move(w));
    return out;
  }
  // Retired on the source: the copy is the daemon now. Activated as its principal would.
  if (copy && !activated) {
    auto activation = target_.activate_target(x, *principal);
    if (!activation) return activation.error();
    for (OutboundMessage& a : *activation) out.push_back(std::move(a));
  }
  return out;
}

MigrationOutcome MigrationHandler::settled_ack(const MigrationMessage::SettledAck& m, uint64_t from) {
  const uint64_t x = m.daemon_origin;
  bool settled = false;
  bool other = false;
  using Map = decltype(settlements_)::Map;
  settlements_.with_write(x, [&](Map& map, const auto& key) {
    const auto it = map.find(key);
    if (it == map.end() || !(it->second.snapshot == m.snapshot)) return;
    if (it->second.target != from) {
      other = true;
      return;
    }
    map.erase(it);
    settled = true;
  });
  if (other) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return MigrationError::state_failed(fmt::format("SettledAck for daemon {:#x} from a node it was not said to", x));
  }
  if (!settled) return MigrationError::daemon_not_found(x);
  return MigrationAnswers{};
}

std::vector<OutboundMessage> MigrationHandler::repeat_unanswered() {
  const MonoTime now = clock_.now();
  const Nanos every = repeat_interval();
  // Said again only to a node heard since it was last said: one frozen or gone would only pile
  // the repeats up on its way; once heard again it gets the next.
  const std::shared_ptr<const PeerSessions> sessions = peer_sessions_.load();
  const auto heard_since = [&](uint64_t node, MonoTime said) {
    if (!sessions || node == config_.local_node) return true;
    const std::optional<PeerSessionState> s = (*sessions)(node);
    return s && s->silent_for < now - said;
  };
  // And only to a node that announces the settle messages: it answers a repeat as the first. A
  // plain node is told once (see the header); one not known yet, nothing yet.
  const auto takes_repeats = [&](uint64_t node) {
    return node == config_.local_node || takes_settle(node).value_or(false);
  };
  std::vector<OutboundMessage> out;
  std::vector<std::shared_ptr<LockedMigrationRecord>> all;
  records_.for_each([&](const auto&, const std::shared_ptr<LockedMigrationRecord>& entry) { all.push_back(entry); });
  for (const std::shared_ptr<LockedMigrationRecord>& entry : all) {
    std::optional<Result<OutboundMessage, MigrationError>> again;
    {
      wire::MutexLock lock(entry->mu);
      MigrationRecord& r = entry->record;
      if (now - r.last_sent_at < every || r.repeats >= kMigrationRepeatLimit) continue;
      const uint64_t to = r.phase == MigrationPhase::Cutover ? r.source_node : r.target_node;
      if (!takes_repeats(to) || !heard_since(to, r.last_sent_at)) continue;
      if (r.phase == MigrationPhase::Cutover) {
        again = migration_answer(r.source_node, MigrationMessage::CutoverNotify{r.daemon_origin, r.target_node});
      } else if (r.phase == MigrationPhase::Complete) {
        again = migration_answer(r.target_node, MigrationMessage::ActivateTarget{r.daemon_origin});
      } else {
        continue;
      }
      r.last_sent_at = now;
      ++r.repeats;
    }
    if (*again) out.push_back(std::move(**again));
  }
  std::vector<std::pair<uint64_t, uint64_t>> owed;  // (daemon, target)
  settlements_.for_each([&](const auto& key, const Settlement& s) { owed.emplace_back(key.id, s.target); });
  for (const auto& pair : owed) {
    const uint64_t x = pair.first;  // named apart, not bound: the lambda below captures them
    const uint64_t target = pair.second;
    const std::optional<bool> takes = takes_settle(target);
    std::optional<Settlement> due;
    using Map = decltype(settlements_)::Map;
    settlements_.with_write(x, [&](Map& map, const auto& key) {
      const auto it = map.find(key);
      if (it == map.end() || it->second.target != target) return;
      Settlement& s = it->second;
      // A target that turned out not to take the word gets none.
      if (takes == false) {
        map.erase(it);
        return;
      }
      if (!takes || (s.said && (now - s.sent_at < every || !heard_since(target, s.sent_at)))) return;
      // Said as often as it may be: forgotten, as a word the target turned out not to take.
      if (s.said && s.repeats >= kMigrationRepeatLimit) {
        map.erase(it);
        return;
      }
      if (s.said) ++s.repeats;
      s.said = true;
      s.sent_at = now;
      due = s;
    });
    if (!due) continue;
    if (auto word = migration_answer(due->target, MigrationMessage::SourceSettled{x, due->snapshot, due->outcome})) {
      out.push_back(std::move(*word));
    }
  }
  return out;
}

std::vector<OutboundMessage> MigrationHandler::fail_stalled() {
  const MonoTime now = clock_.now();
  const Nanos limit = stall_limit();
  failed_at_.for_each_shard_write([&](auto& map) {
    std::erase_if(map, [&](const auto& kv) { return now - kv.second.at >= limit; });
  });
  // A partial snapshot with no chunk for as long belongs to a migration that will not finish it:
  // the transfer failed here, and its stray chunks are refused as after a MigrationFailed.
  target_.reassembly().sweep(limit);
  for (const auto& note : target_.sweep_notes(limit)) {
    const auto& snapshot = note.second;  // named apart, not bound: the lambda below captures it
    failed_at_.update(note.first, [&](FailedHere* held, std::optional<FailedHere>& insert) {
      if (!held) insert = FailedHere{now, snapshot};
      return true;
    });
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<LockedMigrationRecord>>> all;
  records_.for_each([&](const auto& key, const std::shared_ptr<LockedMigrationRecord>& entry) {
    all.emplace_back(key.id, entry);
  });
  std::vector<OutboundMessage> out;
  for (const auto& item : all) {
    const uint64_t x = item.first;  // named apart, not bound: the lambda below captures it
    const std::shared_ptr<LockedMigrationRecord>& entry = item.second;
    MigrationRecord stalled;
    {
      wire::MutexLock lock(entry->mu);
      const MigrationRecord& r = entry->record;
      if (!may_give_up(r.phase) || now - r.last_progress_at < limit) continue;
      stalled = r;
    }
    // Only the record looked at: one made anew meanwhile is not this migration.
    bool removed = false;
    using Map = decltype(records_)::Map;
    records_.with_write(x, [&](Map& map, const auto& key) {
      const auto it = map.find(key);
      if (it == map.end() || it->second != entry) return;
      map.erase(it);
      removed = true;
    });
    if (!removed) continue;
    const auto reason = lifecycle::MigrationFailureReason::state_failed(
        fmt::format("migration stalled: no progress for {} s in phase {}",
                    std::chrono::duration_cast<std::chrono::seconds>(now - stalled.last_progress_at).count(),
                    lifecycle::migration_phase_name(stalled.phase)));
    std::vector<OutboundMessage> words = forget_migration(x, reason);
    for (OutboundMessage& w : words) out.push_back(std::move(w));
    std::vector<uint64_t> told;
    for (const uint64_t node : {stalled.source_node, stalled.target_node}) {
      if (node == config_.local_node || std::find(told.begin(), told.end(), node) != told.end()) continue;
      told.push_back(node);
      auto failed = migration_answer(node, MigrationMessage::MigrationFailed{x, reason});
      if (failed) out.push_back(std::move(*failed));
    }
  }
  return out;
}

}  // namespace qel::grivix
