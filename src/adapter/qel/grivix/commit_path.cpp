/*
 * Routes every event the loop handles by its variant: unsigned admin, signed admin and ICE
 * proposal commands pass through the gates, then the policy checks when a policy is set, then
 * exactly one audit row, and commit only when that row's outcome is not a refusal. Log events go
 * only to the journal. Other state events first update the loop's own maps where they carry
 * intent, then are applied to the state. Every path that changes the state ends with a maintenance
 * report, so `reported_maintenance` always trails the state by at most one event.
 */
#include "src/adapter/qel/grivix/commit_path.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace qel::grivix {

namespace {

// The cap actually used is max(quorum, 64): with a quorum of 2, 65 signatures are refused before
// any is verified; with a quorum of 100, up to 100 pass to verification.
constexpr uint64_t kMaxSignatures = 64;  // a proposal may always carry this many

AuditOutcome refusal(const IceVerifyError& e) { return AuditOutcome::refused(std::string(e.code()), e.text()); }

// Ordinary admin verbs are held back while a freeze is in effect; ICE verbs (a thaw) pass.
bool freeze_blocks(const GrivixEventLoop& loop, const AdminEvent& command) {
  return !command.is_ice() && loop.state.frozen_at(loop.state_now());
}

// Under a policy ICE verbs come only as proposals, with their quorum and cooldowns.
bool ice_outside_proposal(const GrivixEventLoop& loop, const AdminEvent& command) {
  return command.is_ice() && loop.policy.has_value();
}

// Reports only a change in the maintenance variant index since the last report, then records the
// new index.
void report_maintenance(GrivixEventLoop& loop) {
  const uint8_t now_index = loop.state.maintenance.index();
  const uint8_t reported = loop.reported_maintenance;
  // Without a hook the index is still recorded, so a hook present later is told only of
  // transitions after this point.
  if (!loop.maintenance_hook) {
    loop.reported_maintenance = now_index;
    return;
  }
  if (now_index == reported) return;
  if (now_index == NodeMaintenanceState::kEnteringMaintenance) {
    const auto& entering = std::get<NodeMaintenanceState::EnteringMaintenance>(loop.state.maintenance.body);
    // With no state deadline, for example a state time of 100 s and the 600 s default window, the
    // reported deadline is 700 s.
    const MonoTime deadline =
        entering.deadline ? *entering.deadline : saturating_add(loop.state_now(), loop.config->default_drain_window);
    loop.maintenance_hook(SdkEvent{kSdkDrainStarted, 0, deadline});
  } else if (reported == NodeMaintenanceState::kEnteringMaintenance &&
             (now_index == NodeMaintenanceState::kMaintenance || now_index == NodeMaintenanceState::kDrainFailed)) {
    loop.maintenance_hook(SdkEvent{kSdkDrainFinished, 0, MonoTime{}});
  }
  loop.reported_maintenance = now_index;
}

// Under a policy, a missing or no-op aborter is journaled as a failure keyed "kill-migration:<id>"
// (for example "kill-migration:7"), since the commit has already landed. Without a policy, a
// missing aborter is silently skipped and a no-op one is still called.
void kill_migration(GrivixEventLoop& loop, uint64_t migration) {
  const bool noop = !loop.migration_aborter || loop.migration_aborter->is_noop();
  if (noop && loop.policy) {
    loop.journals.record_failure(fmt::format("kill-migration:{}", migration), std::string(kNoopAbortReason));
    return;
  }
  if (!loop.migration_aborter) return;
  if (auto aborted = loop.migration_aborter->abort(migration); !aborted) {
    loop.journals.record_failure(fmt::format("kill-migration:{}", migration),
                                 fmt::format("migration-abort dispatcher error: {}", aborted.error().text()));
  }
}

// The local replica marks are set before the state apply, then the migration abort, then the
// maintenance report.
void commit(GrivixEventLoop& loop, const AdminEvent& command) {
  // Only a DropReplicas naming this node's id marks chains; each listed chain's desired value is
  // overwritten with the drop marker.
  if (const auto* drop = std::get_if<AdminEvent::DropReplicas>(&command.body); drop && drop->node == loop.local_node()) {
    for (uint64_t chain : drop->chains) loop.desired_local_replicas[chain] = kDropLocalReplica;
  }
  loop.state.apply(GrivixEvent{GrivixEvent::Admin{command}}, loop.local_node(), *loop.clock);
  if (const auto* kill = std::get_if<AdminEvent::KillMigration>(&command.body)) kill_migration(loop, kill->migration);
  report_maintenance(loop);
}

// Gates shared by both forms of admin command; true when the command was refused and audited.
bool refused_at_gate(GrivixEventLoop& loop, const AdminEvent& command, const std::vector<uint64_t>& operators) {
  if (freeze_blocks(loop, command)) {
    loop.journals.append_admin_audit(command, operators,
                                     AuditOutcome::refused("freeze_in_effect", std::string(kFreezeRefusal)));
    return true;
  }
  if (ice_outside_proposal(loop, command)) {
    loop.journals.append_admin_audit(command, operators,
                                     AuditOutcome::refused("not_authorized", std::string(kIceAsAdminRefusal)));
    return true;
  }
  return false;
}

// An ordinary verb sent unsigned commits as Unverified even when a policy is set; only ICE verbs
// are refused here.
void unsigned_admin(GrivixEventLoop& loop, const AdminEvent& command) {
  if (refused_at_gate(loop, command, {})) return;
  loop.journals.append_admin_audit(command, {}, AuditOutcome::unverified());
  commit(loop, command);
}

// The one signer is the audit's operator list. Without a policy the command commits as Unverified.
// With one, the envelope age is checked against wall time, then the signature over the command and
// `issued_at_ms`; an absent key set verifies against an empty one.
void signed_admin(GrivixEventLoop& loop, const GrivixEvent::SignedAdmin& e) {
  const std::vector<uint64_t> operators{e.signature.operator_id};
  if (refused_at_gate(loop, e.command, operators)) return;
  AuditOutcome outcome = AuditOutcome::unverified();
  if (loop.policy) {
    const OperatorPolicy& policy = *loop.policy;
    auto verified = policy.check_envelope(e.issued_at_ms, wall_millis(*loop.clock));
    if (verified) {
      const OperatorKeys none;
      verified = verify_operator_signature(policy.operators ? *policy.operators : none, e.signature,
                                           admin_event_signing_bytes(e.command, e.issued_at_ms));
    }
    outcome = verified ? AuditOutcome::accepted() : refusal(verified.error());
  }
  // Read before the outcome is moved into the audit row.
  const bool refused = outcome.rejected();
  loop.journals.append_admin_audit(e.command, operators, std::move(outcome));
  if (!refused) commit(loop, e.command);
}

// Decides a proposal under `policy` at wall time `now_ms`, and holds its cooldown when accepted.
Status<IceVerifyError> verify_proposal(const OperatorPolicy& policy, const IceActionProposal& p, uint64_t now_ms) {
  using V = IceVerifyError;
  // A missing simulation is refused before the envelope, cooldown or any signature is looked at.
  if (p.simulation_missing()) return Err{V{V::SimulationRequired{}}};
  if (auto envelope = policy.check_envelope(p.issued_at_ms, now_ms); !envelope) return envelope;
  // The cooldown is checked here but held only after every check passes, so a refused proposal
  // never starts one.
  const CooldownScope scope = CooldownScope::of(p.action);
  if (policy.cooldowns) {
    if (auto held = policy.cooldowns->check(scope, now_ms); !held) return held;
  }
  // The signed bytes bind the action, the issue time and the blast radius hash together.
  const std::vector<uint8_t> bytes = ice_proposal_signing_bytes(p.action, p.issued_at_ms, p.blast_radius_hash);
  // A quorum of 0 would let a proposal without any signature through.
  const uint64_t quorum = std::max<uint64_t>(policy.required_signatures, 1);
  if (p.signatures.size() > std::max(quorum, kMaxSignatures)) {
    return Err{V{V::InsufficientSignatures{p.signatures.size(), quorum}}};
  }
  const OperatorKeys none;
  const OperatorKeys& operators = policy.operators ? *policy.operators : none;
  // Distinct operator ids are counted, not signatures: two valid signatures by operator 5 under a
  // quorum of 2 give {1, 2}. One invalid signature refuses the whole proposal.
  std::set<uint64_t> distinct;
  for (const OperatorSignature& signature : p.signatures) {
    if (auto verified = verify_operator_signature(operators, signature, bytes); !verified) return verified;
    distinct.insert(signature.operator_id);
  }
  if (distinct.size() < quorum) return Err{V{V::InsufficientSignatures{distinct.size(), quorum}}};
  if (policy.cooldowns) policy.cooldowns->hold(scope, now_ms, policy.ice_cooldown);
  return Unit{};
}

// Without a policy a proposal commits as Unverified. The audit lists each signer id in signature
// order, duplicates included.
void ice_proposal(GrivixEventLoop& loop, const IceActionProposal& proposal) {
  AuditOutcome outcome = AuditOutcome::unverified();
  if (loop.policy) {
    const auto decided = verify_proposal(*loop.policy, proposal, wall_millis(*loop.clock));
    outcome = decided ? AuditOutcome::accepted() : refusal(decided.error());
  }
  std::vector<uint64_t> operators;
  operators.reserve(proposal.signatures.size());
  for (const OperatorSignature& signature : proposal.signatures) operators.push_back(signature.operator_id);
  // Converted to an AdminEvent so the audit row and the commit share the admin path.
  const AdminEvent command = proposal.action.to_admin_event();
  const bool refused = outcome.rejected();
  loop.journals.append_admin_audit(command, std::move(operators), std::move(outcome));
  if (!refused) commit(loop, command);
}

void apply_and_report(GrivixEventLoop& loop, const GrivixEvent& event) {
  loop.state.apply(event, loop.local_node(), *loop.clock);
  report_maintenance(loop);
}

}  // namespace

// For ReplicaTarget, DaemonIntent and LocalReplicaIntent the loop's maps are written before the
// state sees the event.
void handle_grivix_event(GrivixEventLoop& loop, const GrivixEvent& event) {
  using E = GrivixEvent;
  std::visit(Overloaded{
                 [&](const E::Admin& e) { unsigned_admin(loop, e.command); },
                 [&](const E::SignedAdmin& e) { signed_admin(loop, e); },
                 [&](const E::IceProposal& e) { ice_proposal(loop, e.proposal); },
                 [&](const E::Log& e) { loop.journals.append_log_line(e.daemon, e.message, e.level); },
                 [&](const E::ReplicaTarget& e) {
                   loop.replica_targets[e.chain] = e.target;
                   apply_and_report(loop, event);
                 },
                 [&](const E::DaemonIntent& e) {
                   const DaemonKey key{e.name, e.id};
                   loop.daemon_intents[key] = e.stop;
                   // An intent without a placement erases the key's earlier placement instead of
                   // leaving it.
                   if (e.placement) {
                     loop.daemon_placements[key] = *e.placement;
                   } else {
                     loop.daemon_placements.erase(key);
                   }
                   apply_and_report(loop, event);
                 },
                 [&](const E::LocalReplicaIntent& e) {
                   loop.desired_local_replicas[e.chain] = e.value;
                   apply_and_report(loop, event);
                 },
                 [&](const auto&) { apply_and_report(loop, event); },
             },
             event.body);
}

}  // namespace qel::grivix
