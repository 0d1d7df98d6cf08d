/*
 * Holds the operator policy's checks: the code and text of each refusal, the cooldown scope of
 * each ICE action, the shared cooldown store, the envelope time checks and the per-operator
 * signature check. Each check returns Unit or one IceVerifyError, so a verifier can run them in
 * turn and report the first refusal. Cooldowns live in a single mutex-guarded state: check reads
 * it, hold writes a deadline and prunes expired ones, and state copies it out.
 */
#include "src/adapter/qel/grivix/operator_policy.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "src/adapter/qel/grivix/overloaded.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>


namespace qel::grivix {

namespace {

// Renders an optional target in the Some(id)/None form that the cooldown text prints.
std::string debug_target(const std::optional<uint64_t>& target) {
  return target ? fmt::format("Some({})", *target) : std::string("None");
}

}  // namespace

std::string_view IceVerifyError::code() const {
  // There is one visitor arm per alternative, so adding a variant without a code fails to compile.
  return std::visit(Overloaded{
                        [](const NotAuthorized&) { return std::string_view("not_authorized"); },
                        [](const SignatureInvalid&) { return std::string_view("signature_invalid"); },
                        [](const InsufficientSignatures&) { return std::string_view("insufficient_signatures"); },
                        [](const EnvelopeExpired&) { return std::string_view("envelope_expired"); },
                        [](const EnvelopeFromFuture&) { return std::string_view("envelope_from_future"); },
                        [](const SimulationRequired&) { return std::string_view("simulation_required"); },
                        [](const IceCooldownActive&) { return std::string_view("ice_cooldown_active"); },
                    },
                    body);
}

std::string IceVerifyError::text() const {
  return std::visit(
      Overloaded{
          [](const NotAuthorized& e) {
            return fmt::format("operator {} is not registered in the cluster's operator policy", e.operator_id);
          },
          [](const SignatureInvalid& e) {
            return fmt::format("operator {} signature invalid: {}", e.operator_id, e.reason);
          },
          [](const InsufficientSignatures& e) {
            return fmt::format("insufficient signatures: got {}, required {}", e.got, e.required);
          },
          [](const EnvelopeExpired& e) {
            return fmt::format("signed envelope expired — issued {} ms, verified at {} ms, max age {} ms", e.issued_ms,
                               e.verified_at_ms, e.max_age_ms);
          },
          [](const EnvelopeFromFuture& e) {
            return fmt::format(
                "signed envelope is from the future — issued {} ms, verified at {} ms, future-skew tolerance {} ms",
                e.issued_ms, e.verified_at_ms, e.tolerance_ms);
          },
          [](const SimulationRequired&) {
            return std::string(
                "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
                "simulation-required sentinel)");
          },
          [](const IceCooldownActive& e) {
            // The target goes through debug_target, so a cluster-scoped hold prints None.
            return fmt::format("ICE cooldown active: target {} blocked until {} ms (verifier observed {} ms)",
                               debug_target(e.target), e.until_ms, e.observed_ms);
          },
      },
      body);
}

CooldownScope CooldownScope::of(const IceAction& action) {
  using A = IceAction;
  // Each action maps to exactly one scope. FlushAvoidLists depends on its own scope: a node or
  // peer flush holds that id, and a global flush holds the whole cluster.
  return std::visit(Overloaded{
                        [](const A::FreezeCluster&) { return CooldownScope{Cluster{}}; },
                        [](const A::ThawCluster&) { return CooldownScope{Exempt{}}; },
                        [](const A::FlushAvoidLists& a) {
                          return std::visit(Overloaded{
                                                [](const AvoidScope::Node& s) { return CooldownScope{Target{s.node}}; },
                                                [](const AvoidScope::Peer& s) { return CooldownScope{Target{s.peer}}; },
                                                [](const AvoidScope::Global&) { return CooldownScope{Cluster{}}; },
                                            },
                                            a.scope.body);
                        },
                        [](const A::ForceEvictReplica& a) { return CooldownScope{Target{a.victim}}; },
                        [](const A::ForceRestartDaemon&) { return CooldownScope{Cluster{}}; },
                        [](const A::ForceCutover& a) { return CooldownScope{Target{a.target}}; },
                        [](const A::KillMigration&) { return CooldownScope{Cluster{}}; },
                    },
                    action.body);
}

Status<IceVerifyError> SharedCooldowns::check(const CooldownScope& scope, uint64_t now_ms) const {
  wire::MutexLock lock(mu_);
  // A cluster hold blocks only cluster-scoped actions and a target hold only that id; neither
  // blocks the other scope, and Exempt matches neither branch.
  if (std::holds_alternative<CooldownScope::Cluster>(scope.body)) {
    // The comparison is strict, so the hold has ended at the deadline itself. For example, with a
    // deadline of 1000, a check at 999 is refused and one at 1000 passes.
    if (state_.cluster_until && now_ms < *state_.cluster_until) {
      return Err{IceVerifyError{IceVerifyError::IceCooldownActive{std::nullopt, *state_.cluster_until, now_ms}}};
    }
  } else if (const auto* target = std::get_if<CooldownScope::Target>(&scope.body)) {
    if (auto it = state_.per_target.find(target->id); it != state_.per_target.end() && now_ms < it->second) {
      return Err{IceVerifyError{IceVerifyError::IceCooldownActive{target->id, it->second, now_ms}}};
    }
  }
  return Unit{};
}

void SharedCooldowns::hold(const CooldownScope& scope, uint64_t now_ms, wire::Duration cooldown) {
  // Computed before taking the lock. Saturating addition keeps a huge cooldown at the maximum
  // instead of wrapping to a deadline below now_ms.
  const uint64_t until = wire::saturating_add(now_ms, duration_millis(cooldown));
  wire::MutexLock lock(mu_);
  // A new hold overwrites any earlier deadline for the same scope, even a later one.
  if (std::holds_alternative<CooldownScope::Cluster>(scope.body)) {
    state_.cluster_until = until;
  } else if (const auto* target = std::get_if<CooldownScope::Target>(&scope.body)) {
    state_.per_target[target->id] = until;
  }
  // Pruning uses the same boundary as check: a deadline at or before now_ms is gone. With a zero
  // cooldown, the hold just written has until equal to now_ms and is pruned at once.
  std::erase_if(state_.per_target, [now_ms](const auto& entry) { return entry.second <= now_ms; });
  if (state_.cluster_until && *state_.cluster_until <= now_ms) state_.cluster_until.reset();
}

CooldownState SharedCooldowns::state() const {
  wire::MutexLock lock(mu_);
  // The copy is taken under the lock, so a caller never sees a half-updated state.
  return state_;
}

Status<IceVerifyError> OperatorPolicy::check_envelope(uint64_t issued_ms, uint64_t now_ms) const {
  // Future-dated envelopes are judged only against the skew tolerance, so the age subtraction
  // below never underflows. For example, with a 30 s tolerance and now 100000, issued 130000
  // passes and 130001 is refused.
  if (issued_ms > now_ms) {
    const uint64_t tolerance = duration_millis(future_skew_tolerance);
    if (issued_ms - now_ms > tolerance) return Err{IceVerifyError{IceVerifyError::EnvelopeFromFuture{issued_ms, now_ms, tolerance}}};
    return Unit{};
  }
  // For example, with a 300 s maximum age and now 400000, issued 100000 passes (a difference of
  // exactly 300000) and 99999 is expired.
  const uint64_t max_age = duration_millis(max_envelope_age);
  if (now_ms - issued_ms > max_age) return Err{IceVerifyError{IceVerifyError::EnvelopeExpired{issued_ms, now_ms, max_age}}};
  return Unit{};
}

Status<IceVerifyError> verify_operator_signature(const OperatorKeys& operators, const OperatorSignature& signature,
                                                 std::span<const uint8_t> signing_bytes) {
  const auto it = operators.find(signature.operator_id);
  // Unknown operators are refused before the length check, so any signature from an unregistered
  // id reports NotAuthorized.
  if (it == operators.end()) return Err{IceVerifyError{IceVerifyError::NotAuthorized{signature.operator_id}}};
  // The length is checked before the fixed-size span is built, because the span must not view past
  // the end of the signature bytes.
  if (signature.signature.size() != wire::kEd25519SignatureLen) {
    return Err{IceVerifyError{IceVerifyError::SignatureInvalid{signature.operator_id,
                                     fmt::format("signature is not 64 bytes (got {})", signature.signature.size())}}};
  }
  const std::span<const uint8_t, wire::kEd25519SignatureLen> sig(signature.signature.data(),
                                                                  wire::kEd25519SignatureLen);
  // A signature that fails strict verification gives the same SignatureInvalid kind as a bad
  // length, with its own reason.
  if (!wire::ed25519_verify_strict(it->second, signing_bytes, sig)) {
    return Err{IceVerifyError{IceVerifyError::SignatureInvalid{signature.operator_id,
                                     "signature failed verification against the registered public key"}}};
  }
  return Unit{};
}

}  // namespace qel::grivix
