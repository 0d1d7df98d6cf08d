/*
 * Receives a migrating daemon on top of three stores: a target table (held copies, principals,
 * factories, completed arrivals), a snapshot reassembly table and a map of source notes. A
 * snapshot chunk enters through restore_migrated_daemon. Once all chunks are in, restore_whole
 * compares the snapshot with any copy already held, builds a process from the factory, picks an
 * identity and registers the copy. BufferedEvents and ActivateTarget then work under each held
 * copy's own mutex, replaying events into the registry before they answer. Each reply is encoded
 * by migration_answer and sent to the principal the table records, else to a fallback node.
 */
#include "src/adapter/qel/grivix/migration_target.hpp"

#include "src/adapter/qel/grivix/daemon_replay.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace qel::grivix {

using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using lifecycle::OutboundMessage;

// An encoding failure is passed up as the MigrationError, so the caller gets either one packet for
// `destination` or nothing to send.
Result<OutboundMessage, MigrationError> migration_answer(uint64_t destination, MigrationMessage::Body body) {
  auto bytes = MigrationMessage{std::move(body)}.encode();
  if (!bytes) return bytes.error();
  return OutboundMessage{std::move(*bytes), destination};
}

// Wraps the single message as a one-element answer list, the shape every entry point returns.
MigrationOutcome migration_answers(uint64_t destination, MigrationMessage::Body body) {
  auto out = migration_answer(destination, std::move(body));
  if (!out) return out.error();
  return MigrationAnswers{std::move(*out)};
}

// The principal the table records for `origin` takes precedence; `fallback` is used only when the
// table names none.
MigrationOutcome MigrationTarget::answer(uint64_t origin, uint64_t fallback, MigrationMessage::Body body) const {
  return migration_answers(table_.principal_of(origin).value_or(fallback), std::move(body));
}

// Clears both the partial chunks and any held copy before answering, so a later snapshot for this
// daemon starts with an empty reassembly and no held entry; the reply goes straight to
// `destination`, not through the table.
MigrationOutcome MigrationTarget::abort_incoming(uint64_t origin, uint64_t destination, MigrationFailureReason reason) {
  reassembly_.remove(origin);
  table_.forget_incoming(origin);
  return migration_answers(destination, MigrationMessage::MigrationFailed{origin, std::move(reason)});
}

MigrationOutcome MigrationTarget::abort_incoming_with_text(uint64_t origin, uint64_t destination, std::string text) {
  return abort_incoming(origin, destination, MigrationFailureReason::state_failed(std::move(text)));
}

MigrationOutcome MigrationTarget::restore_migrated_daemon(const MigrationMessage::SnapshotReady& chunk,
                                                          uint64_t principal, std::optional<uint64_t> record_source) {
  // Chunks are keyed by daemon origin; accept gives an error for a bad chunk, an empty optional
  // while chunks are still missing, or the whole snapshot bytes.
  auto whole = reassembly_.accept(chunk.daemon_origin, chunk.seq_through, chunk.chunk_index, chunk.total_chunks,
                                  chunk.snapshot_bytes, principal);
  // A reassembly failure is returned as an error, not answered with MigrationFailed, so the packet
  // path drops it and nothing is sent.
  if (!whole) return MigrationError::state_failed(fmt::format("snapshot reassembly failed: {}", whole.error().text()));
  // Snapshot not complete yet: an empty answer list, nothing to send.
  if (!*whole) return MigrationAnswers{};
  return restore_whole(chunk.daemon_origin, chunk.seq_through, **whole, principal, record_source);
}

MigrationOutcome MigrationTarget::restore_whole(uint64_t origin, uint64_t seq_through, const std::vector<uint8_t>& bytes,
                                                uint64_t principal, std::optional<uint64_t> record_source) {
  // Chunks for this origin are cleared before anything else, so no exit below leaves a partial
  // transfer in reassembly.
  reassembly_.remove(origin);
  auto snapshot = DaemonSnapshot::parse(bytes);
  if (!snapshot) return abort_incoming_with_text(origin, principal, "failed to parse snapshot bytes on target");
  // The held copy's phase, principal and snapshot sequence are copied under its mutex and compared
  // after the lock is released. As a result, forget_incoming and answer below never run with that
  // lock held.
  if (const std::shared_ptr<IncomingMigration> held = table_.incoming(origin)) {
    uint64_t held_seq = 0;
    uint64_t held_principal = 0;
    bool activating = false;
    {
      wire::MutexLock lock(held->mu);
      held_seq = held->snapshot_seq;
      held_principal = held->principal;
      // Cutover is set by activate_target; a copy in that phase is never replaced, whatever
      // snapshot arrives.
      activating = held->phase == MigrationPhase::Cutover;
    }
    // Another principal's snapshot begins another migration: the copy restored for the old one,
    // never activated, goes.
    if (!activating && held_principal != principal) {
      // Falls through to a fresh restore below with no copy held.
      table_.forget_incoming(origin);
    } else if (snapshot->through_seq == held_seq || activating) {
      // The same snapshot again: restored already.
      return answer(origin, principal, MigrationMessage::RestoreComplete{origin, seq_through});
    } else if (snapshot->through_seq < held_seq) {
      // Another snapshot of the daemon: the copy held here was restored for a migration of it that
      // ended and was never activated. An older snapshot is refused; a newer one takes its place,
      // so that no migration activates a copy it did not move.
      return MigrationError::state_failed(fmt::format(
          "snapshot {} of daemon {:#x} is older than the copy restored here from snapshot {}", snapshot->through_seq,
          origin, held_seq));
    } else {
      // A newer snapshot from the same principal. For example, with a copy held from snapshot 40,
      // snapshot 50 drops it and is restored below, snapshot 40 gets RestoreComplete, and snapshot
      // 35 was refused above.
      table_.forget_incoming(origin);
    }
  }
  // An unset hook means migrations are accepted; a set hook returning false aborts with
  // NotAccepting, answered to the sending principal.
  if (hooks_.accepts_migrations && !hooks_.accepts_migrations()) {
    return abort_incoming(origin, principal, MigrationFailureReason::of(MigrationFailureReason::Code::NotAccepting));
  }
  std::optional<DaemonFactoryRegistration> factory = table_.factory(origin);
  // Without a factory, or with one whose create is empty, no process can be built, so the arrival
  // is aborted with NoFactory.
  if (!factory || !factory->create) {
    return abort_incoming(origin, principal, MigrationFailureReason::of(MigrationFailureReason::Code::NoFactory));
  }
  std::unique_ptr<DaemonProcess> process = factory->create();
  // The factory's pre-provisioned keypair; it is used only when there is no identity transport or
  // the snapshot carries no envelope.
  std::optional<identity::EntityKeypair> fallback = std::move(factory->fallback_identity);

  std::optional<identity::EntityKeypair> chosen;
  std::string refusal;
  // When an envelope and a transport are both present, the envelope decides. An unseal error or an
  // empty result refuses the restore instead of taking the fallback keypair.
  if (hooks_.identity_transport && snapshot->identity_envelope) {
    auto opened = hooks_.identity_transport->unseal_snapshot(*snapshot);
    if (!opened) {
      refusal = std::move(opened.error());
    } else if (!*opened) {
      refusal =
          "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) — refusing to fall back to "
          "the pre-provisioned keypair; a present envelope mandates envelope-sourced identity transport";
    } else {
      chosen = std::move(**opened);
    }
  } else if (fallback) {
    chosen = std::move(fallback);
  } else {
    refusal = "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair "
              "available)";
  }
  // Any refusal aborts with MigrationFailed carrying the reason; the process created above is
  // destroyed when the function returns.
  if (!chosen) return abort_incoming_with_text(origin, principal, fmt::format("identity envelope open failed: {}", refusal));

  // The source: this node's own record's, else the one the principal named for this snapshot.
  std::optional<uint64_t> source = record_source;
  // A note counts only if it names this exact snapshot (sequence and creation time) and came from
  // the principal sending it now; otherwise the principal becomes the source.
  if (!source) {
    const auto named = noted_source(origin, lifecycle::SnapshotMark{snapshot->through_seq, snapshot->created_at_ns});
    if (named && named->first == principal) source = named->second;
  }
  // The note is dropped whether or not it was used, so it no longer appears in notes() or
  // sweep_notes once the daemon's restore has reached this point.
  forget_note(origin);
  // Snapshot, identity and process are moved into the table; the source falls back to the
  // principal when neither the record nor a note named one.
  auto registered = table_.register_restored_daemon(origin, std::move(*snapshot), std::move(*chosen),
                                                    std::move(process), factory->factory_setting,
                                                    factory->factory_flags, source.value_or(principal), principal);
  if (!registered) {
    return abort_incoming_with_text(origin, principal,
                                    fmt::format("restore_snapshot failed: {}", registered.error().debug()));
  }
  // on_restored runs only after a successful registration, before the RestoreComplete answer is
  // built.
  if (hooks_.on_restored) hooks_.on_restored(origin);
  return answer(origin, principal, MigrationMessage::RestoreComplete{origin, seq_through});
}

void MigrationTarget::note_source(uint64_t origin, uint64_t principal, lifecycle::SnapshotMark snapshot,
                                  uint64_t source) {
  // If the held copy came from this very snapshot for this principal, the source is written
  // straight onto it under its mutex. Otherwise the note waits for the restore, replaces any
  // earlier note for the daemon, and is stamped with the clock for sweep_notes.
  if (const std::shared_ptr<IncomingMigration> held = table_.incoming(origin)) {
    wire::MutexLock lock(held->mu);
    if (held->principal == principal &&
        lifecycle::SnapshotMark{held->snapshot_seq, held->snapshot_created_at} == snapshot) {
      held->source_node = source;
      return;
    }
  }
  notes_.insert_or_assign(origin, SourceNote{principal, snapshot, source, clock_.now()});
}

std::optional<std::pair<uint64_t, uint64_t>> MigrationTarget::noted_source(uint64_t origin,
                                                                          lifecycle::SnapshotMark snapshot) const {
  const auto note = notes_.get(origin);
  // A note for another snapshot of the daemon yields nothing, so a source named for one transfer
  // never applies to another.
  if (!note || !(note->snapshot == snapshot)) return std::nullopt;
  return std::pair{note->principal, note->source};
}

std::optional<lifecycle::SnapshotMark> MigrationTarget::noted_snapshot(uint64_t origin) const {
  const auto note = notes_.get(origin);
  if (!note) return std::nullopt;
  return note->snapshot;
}

std::vector<std::pair<uint64_t, lifecycle::SnapshotMark>> MigrationTarget::sweep_notes(Nanos idle) {
  const MonoTime now = clock_.now();
  std::vector<std::pair<uint64_t, lifecycle::SnapshotMark>> stale;
  notes_.for_each([&](const auto& key, const SourceNote& note) {
    // For example, with idle 30 s, a note made 45 s ago is a candidate and one made 10 s ago is
    // kept.
    if (now - note.noted_at >= idle) stale.emplace_back(key.id, note.snapshot);
  });
  // Candidates whose daemon still has chunks in reassembly are kept regardless of age, since that
  // transfer may still complete and need the source.
  std::erase_if(stale, [&](const auto& item) { return reassembly_.latest_seq_through(item.first).has_value(); });
  for (const auto& item : stale) forget_note(item.first);
  return stale;
}

void MigrationTarget::forget_note(uint64_t origin) {
  using Map = decltype(notes_)::Map;
  notes_.with_write(origin, [](Map& map, const auto& key) { map.erase(key); });
}

MigrationOutcome MigrationTarget::buffered_events(MigrationMessage::BufferedEvents message, uint64_t from) {
  const uint64_t origin = message.daemon_origin;
  const std::shared_ptr<IncomingMigration> entry = table_.incoming(origin);
  // No held copy: the events are refused with an error and no answer.
  if (!entry) return MigrationError::daemon_not_found(origin);
  // Only the node the target answers to may feed the daemon events.
  if (const auto principal = table_.principal_of(origin); principal && *principal != from) {
    refused_peers_.fetch_add(1, std::memory_order_relaxed);
    return MigrationError::wrong_peer(origin, from, *principal);
  }
  uint64_t replayed_through = 0;
  {
    wire::MutexLock lock(entry->mu);
    // Once in Cutover, new events are neither buffered nor replayed; the answer still reports the
    // replay position already reached.
    if (entry->phase != MigrationPhase::Cutover) {
      if (auto buffered = buffer_incoming_events(*entry, std::move(message.events)); !buffered) return buffered.error();
      // Buffering and replay run under the entry mutex, so concurrent BufferedEvents and
      // activate_target calls for one daemon replay one at a time.
      if (auto replayed = replay_buffered_events(*table_.registry(), *entry); !replayed) return replayed.error();
    }
    replayed_through = entry->replayed_through;
  }
  // The reply carries the host's head link, read under the host's own lock after the entry lock is
  // released.
  const DaemonRegistry& registry = *table_.registry();
  const std::shared_ptr<DaemonHost> host = registry.get(origin);
  const auto missing = [&](const DaemonError& e) {
    return MigrationError::state_failed(fmt::format("host_head_link({:#x}): {}", origin, e.debug()));
  };
  if (!host) return missing(DaemonError::not_found(origin));
  lifecycle::CausalLink head;
  {
    const DaemonHost::Guard fields = host->lock();
    // The registry is checked again under the host lock. If the daemon's host was replaced between
    // get and lock, the link would come from a stale host, so the call fails as stale.
    if (registry.get(origin) != host) return missing(DaemonError::stale(origin));
    head = fields->head_link;
  }
  return answer(origin, from, MigrationMessage::ReplayComplete{origin, replayed_through, head});
}

MigrationOutcome MigrationTarget::activate_target(uint64_t origin, uint64_t from) {
  // The same principal check as buffered_events: a mismatch is counted and refused.
  if (const auto principal = table_.principal_of(origin); principal && *principal != from) {
    refused_peers_.fetch_add(1, std::memory_order_relaxed);
    return MigrationError::wrong_peer(origin, from, *principal);
  }
  uint64_t replayed_through = 0;
  // A held copy first replays whatever is still buffered, then enters Cutover, which stops further
  // buffering and replacement. An arrival that is already completed answers with its recorded
  // replay position, so a repeated ActivateTarget is still acknowledged.
  if (const std::shared_ptr<IncomingMigration> entry = table_.incoming(origin)) {
    wire::MutexLock lock(entry->mu);
    if (auto replayed = replay_buffered_events(*table_.registry(), *entry); !replayed) return replayed.error();
    entry->phase = MigrationPhase::Cutover;
    replayed_through = entry->replayed_through;
  } else if (const auto done = table_.completed(origin)) {
    replayed_through = done->replayed_through;
  } else {
    return MigrationError::daemon_not_found(origin);
  }
  // The ack is encoded and routed before complete_incoming runs, and the result of completing is
  // discarded, so the returned answer does not depend on it.
  auto out = answer(origin, from, MigrationMessage::ActivateAck{origin, replayed_through});
  (void)table_.complete_incoming(origin);
  return out;
}

}  // namespace qel::grivix
