#pragma once
// The cluster's operator policy: who may sign commands, how many distinct operators an ICE
// proposal needs, how old or how far ahead a signed envelope may be, and how long an accepted ICE
// action holds back the next one on the same scope. Also the refusals a signed command can meet
// (`IceVerifyError`) and the signature check itself.
//
// Each refusal has a machine code (an audit row's `code`) and a text (its `message`):
//
//   NotAuthorized           not_authorized           "operator {} is not registered in the cluster's operator policy"
//   SignatureInvalid        signature_invalid        "operator {} signature invalid: {}"
//   InsufficientSignatures  insufficient_signatures  "insufficient signatures: got {}, required {}"
//   EnvelopeExpired         envelope_expired         "signed envelope expired — issued {} ms, verified at {} ms, max age {} ms"
//   EnvelopeFromFuture      envelope_from_future     "signed envelope is from the future — issued {} ms, verified at {} ms, future-skew tolerance {} ms"
//   SimulationRequired      simulation_required      "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the simulation-required sentinel)"
//   IceCooldownActive       ice_cooldown_active      "ICE cooldown active: target {} blocked until {} ms (verifier observed {} ms)"
//
// The cooldown's target prints as None (cluster scope) or Some(id). Times are wall-clock
// milliseconds since the Unix epoch.
//
// Cooldown scope of each ICE action: FreezeCluster, FlushAvoidLists with the Global scope,
// ForceRestartDaemon and KillMigration hold the whole cluster; FlushAvoidLists on a node or peer,
// ForceEvictReplica (its victim) and ForceCutover (its target) hold that id; ThawCluster is exempt
// (never blocked, sets nothing).
//
// The operator map is immutable once built and read without a lock; the cooldown state is shared
// behind its own mutex, held only to test or to update, never across a signature check.

#include "src/adapter/qel/grivix/ice.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qel::grivix {

struct IceVerifyError {
  struct NotAuthorized {
    uint64_t operator_id = 0;
    friend bool operator==(const NotAuthorized&, const NotAuthorized&) = default;
  };
  struct SignatureInvalid {
    uint64_t operator_id = 0;
    std::string reason;
    friend bool operator==(const SignatureInvalid&, const SignatureInvalid&) = default;
  };
  struct InsufficientSignatures {
    uint64_t got = 0;
    uint64_t required = 0;
    friend bool operator==(const InsufficientSignatures&, const InsufficientSignatures&) = default;
  };
  struct EnvelopeExpired {
    uint64_t issued_ms = 0;
    uint64_t verified_at_ms = 0;
    uint64_t max_age_ms = 0;
    friend bool operator==(const EnvelopeExpired&, const EnvelopeExpired&) = default;
  };
  struct EnvelopeFromFuture {
    uint64_t issued_ms = 0;
    uint64_t verified_at_ms = 0;
    uint64_t tolerance_ms = 0;
    friend bool operator==(const EnvelopeFromFuture&, const EnvelopeFromFuture&) = default;
  };
  struct SimulationRequired {
    friend bool operator==(const SimulationRequired&, const SimulationRequired&) = default;
  };
  struct IceCooldownActive {
    std::optional<uint64_t> target;  // none: the cluster scope
    uint64_t until_ms = 0;
    uint64_t observed_ms = 0;
    friend bool operator==(const IceCooldownActive&, const IceCooldownActive&) = default;
  };

  // In index order.
  std::variant<NotAuthorized, SignatureInvalid, InsufficientSignatures, EnvelopeExpired, EnvelopeFromFuture,
               SimulationRequired, IceCooldownActive>
      body;

  std::string_view code() const;
  std::string text() const;

  friend bool operator==(const IceVerifyError&, const IceVerifyError&) = default;
};

// What an accepted ICE action holds back.
struct CooldownScope {
  struct Cluster {
    friend bool operator==(const Cluster&, const Cluster&) = default;
  };
  struct Target {
    uint64_t id = 0;
    friend bool operator==(const Target&, const Target&) = default;
  };
  struct Exempt {
    friend bool operator==(const Exempt&, const Exempt&) = default;
  };

  std::variant<Cluster, Target, Exempt> body;

  static CooldownScope of(const IceAction& action);
  friend bool operator==(const CooldownScope&, const CooldownScope&) = default;
};

struct CooldownState {
  std::optional<uint64_t> cluster_until;     // wall ms
  std::map<uint64_t, uint64_t> per_target;   // target id -> wall ms
  friend bool operator==(const CooldownState&, const CooldownState&) = default;
};

// The cooldown state shared by every holder of a policy. Thread-safe.
class SharedCooldowns {
 public:
  // Refuses with IceCooldownActive when `scope` is held at `now_ms`; Exempt is never held.
  Status<IceVerifyError> check(const CooldownScope& scope, uint64_t now_ms) const;
  // Holds `scope` until `now_ms + cooldown` (saturating), then forgets every hold that ended at or
  // before `now_ms`.
  void hold(const CooldownScope& scope, uint64_t now_ms, wire::Duration cooldown);
  CooldownState state() const;

 private:
  mutable wire::Mutex mu_;
  CooldownState state_ QEL_GUARDED_BY(mu_);
};

using OperatorKeys = std::map<uint64_t, wire::Ed25519PublicKey>;  // operator id -> public key

struct OperatorPolicy {
  uint64_t required_signatures = 1;  // the ICE quorum: distinct operators
  std::shared_ptr<const OperatorKeys> operators = std::make_shared<const OperatorKeys>();
  std::shared_ptr<SharedCooldowns> cooldowns = std::make_shared<SharedCooldowns>();
  wire::Duration max_envelope_age = wire::Duration::from_secs(300);
  wire::Duration future_skew_tolerance = wire::Duration::from_secs(30);
  wire::Duration ice_cooldown = wire::Duration::from_secs(300);

  // Refuses an envelope issued more than the tolerance after `now_ms`, or more than the maximum
  // age before it; a difference equal to the limit passes.
  Status<IceVerifyError> check_envelope(uint64_t issued_ms, uint64_t now_ms) const;
};

// Checks one operator's signature over `signing_bytes` (strict Ed25519) against the key the policy
// registers for it: NotAuthorized for an unknown operator, SignatureInvalid for a signature that is
// not 64 bytes or does not verify.
Status<IceVerifyError> verify_operator_signature(const OperatorKeys& operators, const OperatorSignature& signature,
                                                 std::span<const uint8_t> signing_bytes);

}  // namespace qel::grivix
