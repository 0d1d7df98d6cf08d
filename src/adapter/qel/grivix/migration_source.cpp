/*
 * Guards and answers the source side of a migration for a shared daemon registry. take_snapshot
 * checks the asker, claims the origin in an in-progress set and then in the source table,
 * snapshots the daemon under its host lock, optionally seals its identity, and returns the encoded
 * SnapshotReady chunks addressed to the orchestrator. cutover_notify decides under the table
 * entry's lock whether this notice performs the cutover, forwards the buffered events to the
 * target, and answers by whether the daemon is still registered. Failures after the table entry is
 * inserted remove it, so a later TakeSnapshot can begin afresh.
 */
#include "src/adapter/qel/grivix/migration_source.hpp"

#include "src/adapter/qel/behavior/lifecycle/snapshot_chunks.hpp"
#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "src/adapter/qel/identity/identity_envelope.hpp"
#include "src/timestamp/timestamp.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace qel::grivix {

using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;

// The local node passes in every mode. Listed with an empty set therefore refuses every remote
// node.
bool AuthorizedOrchestrators::allows(uint64_t node, uint64_t local_node) const {
  if (node == local_node) return true;
  switch (mode) {
    case Mode::None: return false;
    case Mode::Listed: return nodes.count(node) != 0;
    case Mode::Any: return true;
  }
  // Reached only by a mode value outside the enum, which is refused.
  return false;
}

namespace {

// Wraps the text as a StateFailed MigrationFailed for `origin`, addressed to `destination`.
MigrationOutcome failed(uint64_t destination, uint64_t origin, std::string text) {
  return migration_answers(destination,
                           MigrationMessage::MigrationFailed{origin, MigrationFailureReason::state_failed(std::move(text))});
}

}  // namespace

// False when another take_snapshot for `origin` is between begin and end. Every successful begin
// must be matched by end on each return path.
bool MigrationSource::begin(uint64_t origin) {
  wire::MutexLock lock(in_progress_mu_);
  return in_progress_.insert(origin).second;
}

void MigrationSource::end(uint64_t origin) {
  wire::MutexLock lock(in_progress_mu_);
  in_progress_.erase(origin);
}

// Strictly increasing even when the clock stalls or goes back. With last=100 and now=90 the stamp
// is 101; with now=200 it is 200. A failed compare-exchange reloads `last` and recomputes.
uint64_t MigrationSource::next_stamp() {
  const uint64_t now = cached_now_ns();
  uint64_t last = last_stamp_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!last_stamp_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

// The registry is looked up again after locking the host. A removal between lookup and lock gives
// not_found, and a replacement by another host gives stale.
Result<DaemonSnapshot, MigrationError> MigrationSource::snapshot_of(uint64_t origin) {
  const std::shared_ptr<DaemonHost> host = registry_->get(origin);
  if (!host) return MigrationError::state_failed(DaemonError::not_found(origin).text());
  DaemonHost::Guard fields = host->lock();
  const std::shared_ptr<DaemonHost> again = registry_->get(origin);
  if (!again) return MigrationError::state_failed(DaemonError::not_found(origin).text());
  if (again != host) return MigrationError::state_failed(DaemonError::stale(origin).text());
  auto state = fields->process->snapshot();
  // Either the process's snapshot call failed or it returned no state.
  if (!state || !*state) return MigrationError::state_failed("daemon is stateless or snapshot failed");
  DaemonSnapshot s;
  s.state = std::move(**state);
  s.entity_key = fields->identity.entity_id();
  s.head_link = fields->head_link;
  s.through_seq = fields->head_link.sequence;
  s.created_at_ns = next_stamp();
  const SubscriptionLedger ledger = subscription_ledger_of(fields->subscriptions);
  s.bindings = encode_subscription_ledger(ledger);
  return s;
}

MigrationOutcome MigrationSource::take_snapshot(uint64_t origin, uint64_t target_node, uint64_t from) {
  if (!authorized_.allows(from, local_node_)) {
    return failed(from, origin,
                  fmt::format("migration refused: node {:#x} is not an authorized orchestrator for this node", from));
  }
  // The cheap checks come first, so an unknown or already migrating daemon is refused without a
  // snapshot.
  if (!registry_->get(origin)) return MigrationError::daemon_not_found(origin);
  if (table_.get(origin)) return MigrationError::already_migrating(origin);
  // Closes the window between the table check above and the insert below. Of two concurrent
  // requests for one origin, only one proceeds.
  if (!begin(origin)) return MigrationError::already_migrating(origin);
  auto snapshot = snapshot_of(origin);
  if (!snapshot) {
    end(origin);
    return snapshot.error();
  }
  auto entry = std::make_shared<OutgoingMigration>();
  entry->target_node = target_node;
  entry->orchestrator = from;
  entry->snapshot = *snapshot;
  // The in-progress claim is released whether or not the insert won.
  const bool inserted = table_.insert_if_absent(origin, std::move(entry));
  end(origin);
  if (!inserted) return MigrationError::already_migrating(origin);

  // The identity is sealed only when a transport is configured and the snapshot has no envelope
  // yet. An unknown target key or identity sends the snapshot without one.
  if (hooks_.identity_transport && !snapshot->identity_envelope) {
    const auto target_key = hooks_.identity_transport->target_public_key(target_node);
    std::optional<DaemonIdentity> identity;
    if (target_key) {
      identity = registry_->identity(origin);
      if (!identity) identity = registry_->identity(origin);
    }
    if (target_key && identity) {
      // The envelope is bound to the snapshot's head link, written into 32 bytes.
      std::array<uint8_t, 32> binding{};
      snapshot->head_link.store(binding.data());
      auto sealed = identity::IdentityEnvelope::seal(binding, identity->keypair, *target_key);
      if (!sealed) {
        const MigrationError error = MigrationError::state_failed(
            fmt::format("identity envelope seal failed for daemon {:#x}: {}", origin, sealed.error().text()));
        // The entry is dropped so that this daemon is no longer counted as migrating.
        table_.remove(origin);
        return failed(from, origin, fmt::format("identity envelope seal failed: {}", error.text()));
      }
      snapshot->identity_envelope = std::move(*sealed);
    }
  }
  auto bytes = snapshot->encode();
  if (!bytes) {
    table_.remove(origin);
    return failed(from, origin, fmt::format("snapshot serialization failed: {}", bytes.error().text()));
  }
  auto chunks = lifecycle::chunk_snapshot(origin, std::move(*bytes), snapshot->through_seq);
  if (!chunks) return chunks.error();
  // The chunks go to the orchestrator the table records for the origin, falling back to the asker.
  const uint64_t destination = table_.outgoing_orchestrator(origin).value_or(from);
  MigrationAnswers out;
  out.reserve(chunks->size());
  for (MigrationMessage& m : *chunks) {
    auto encoded = m.encode();
    if (!encoded) return encoded.error();
    out.push_back(lifecycle::OutboundMessage{std::move(*encoded), destination});
  }
  return out;
}

// `destination` starts as the asker and becomes the entry's orchestrator only when this notice
// performs the cutover.
MigrationOutcome MigrationSource::cutover_notify(uint64_t origin, uint64_t target_node, uint64_t from,
                                                std::shared_ptr<OutgoingMigration>* cut) {
  MigrationAnswers out;
  uint64_t destination = from;
  bool cutting = false;
  // With no entry (a repeat after cutover, or never begun), only the registry check below decides
  // the answer.
  if (const std::shared_ptr<OutgoingMigration> entry = table_.get(origin)) {
    std::vector<lifecycle::CausalEvent> events;
    {
      wire::MutexLock lock(entry->mu);
      // Only the orchestrator that asked for the snapshot may retire the daemon here, and only
      // towards the target it named.
      if (from != entry->orchestrator || target_node != entry->target_node) {
        // The refusal is counted, and the entry is left unchanged.
        refused_peers_.fetch_add(1, std::memory_order_relaxed);
        return MigrationError::wrong_peer(origin, from, entry->orchestrator);
      }
      // A migration let go is over: the daemon stays here. Deciding under the entry's lock keeps
      // a cutover and a let-go apart: one of them takes the entry, never both.
      if (!entry->let_go) {
        // The buffer is taken and emptied under the lock, and the phase is moved to Cutover.
        events = std::exchange(entry->buffer, {});
        entry->buffered_bytes = 0;
        entry->phase = MigrationPhase::Cutover;
        destination = entry->orchestrator;
        cutting = true;
      }
    }
    if (cutting) {
      if (!events.empty()) {
        auto sent = migration_answer(target_node, MigrationMessage::BufferedEvents{origin, std::move(events)});
        if (!sent) return sent.error();
        out.push_back(std::move(*sent));
      }
      // The hook runs after the buffered events are packed and before the table finishes the
      // cutover.
      if (hooks_.on_cutover) hooks_.on_cutover(origin);
      (void)table_.finish_source_cutover(origin);
      // Set only by the notice that performed the cutover, never by a repeat.
      if (cut) *cut = entry;
    }
  }
  // Cleaned up only once the daemon is gone from here. One that still runs here, with no migration
  // of it under way (let go, failed or never begun), is not handed over: the orchestrator must not
  // activate the target's copy.
  if (runs(origin)) {
    auto refused = migration_answer(
        destination, MigrationMessage::MigrationFailed{
                         origin, MigrationFailureReason::state_failed(fmt::format(
                                     "cutover refused: daemon {:#x} still runs here, with no migration of it under way",
                                     origin))});
    if (!refused) return refused.error();
    out.push_back(std::move(*refused));
    return out;
  }
  // Reached only when the registry no longer holds the daemon. For example, a second notice after
  // a completed cutover gets CleanupComplete again, addressed to its asker.
  auto done = migration_answer(destination, MigrationMessage::CleanupComplete{origin});
  if (!done) return done.error();
  out.push_back(std::move(*done));
  return out;
}

}  // namespace qel::grivix
