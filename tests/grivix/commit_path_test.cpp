/*
 * Drives handle_grivix_event through an event loop on a manual clock. After each admin event,
 * signed admin event or ICE proposal, it checks the audit journal, cluster state, cooldown tracker
 * and maintenance hook. CommitPathTest owns the clock, two operator keys and the loop. with_policy
 * installs an operator policy; without one, every command is applied and audited as unverified.
 * The helpers sign the same signing bytes the verifier rebuilds, so issue time and operator id
 * must match what is handed to the loop.
 */
#include "src/adapter/qel/grivix/commit_path.hpp"

#include "src/adapter/qel/grivix/blast_radius.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Duration;
using E = GrivixEvent;
using A = AdminEvent;
using M = NodeMaintenanceState;

constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kOther = 0x20;
constexpr uint64_t kOp1 = 1;
constexpr uint64_t kOp2 = 2;
// The wall time at construction in milliseconds; now_ms adds the test's own offset to it.
constexpr uint64_t kWallStartMs = 1'767'225'600'000;
const MonoTime kMonoStart{seconds(1000)};

// Builds the refused outcome a test expects, compared by code and message.
AuditOutcome rejected(std::string code, std::string message) {
  return AuditOutcome::refused(std::move(code), std::move(message));
}

// An aborter that records each migration it is asked to abort and always fails, to check how the
// commit path journals a dispatcher error.
class FailingAborter final : public MigrationAborter {
 public:
  bool is_noop() const override { return false; }
  Status<MigrationAbortError> abort(uint64_t migration) override {
    aborted.push_back(migration);
    return Err{MigrationAbortError{"boom"}};
  }
  std::vector<uint64_t> aborted;
};

class CommitPathTest : public ::testing::Test {
 protected:
  // Each loop starts with a no-op aborter and a hook that records every SdkEvent, so tests can
  // assert exactly what was reported.
  CommitPathTest()
      : clock_(kMonoStart, WallTime(milliseconds(kWallStartMs))),
        key1_(testing::key_of(1)),
        key2_(testing::key_of(2)),
        loop_(GrivixConfig::defaults(kLocal), clock_, 77) {
    loop_.migration_aborter = std::make_shared<NoopMigrationAborter>();
    loop_.maintenance_hook = [this](const SdkEvent& e) { hook_calls_.push_back(e); };
  }

  // Registers operators 1 and 2 with keys 1 and 2 and the given quorum. Calling it again replaces
  // the policy, as the quorum tests do between proposals.
  void with_policy(uint64_t quorum = 1) {
    OperatorPolicy policy;
    policy.required_signatures = quorum;
    policy.operators = std::make_shared<const OperatorKeys>(
        OperatorKeys{{kOp1, key1_.public_key()}, {kOp2, key2_.public_key()}});
    loop_.policy = policy;
  }

  // The loop reads clock_ while the signing helpers use now_ms. advance_wall moves both by the
  // same amount, so envelope ages stay zero unless a test skews them.
  uint64_t now_ms() const { return kWallStartMs + static_cast<uint64_t>(wall_offset_.count()); }
  void advance_wall(milliseconds by) {
    wall_offset_ += by;
    clock_.advance(by);
  }

  void handle(E::Body body) { handle_grivix_event(loop_, GrivixEvent{std::move(body)}); }
  void admin(A::Body body) { handle(E::Admin{AdminEvent{std::move(body)}}); }

  OperatorSignature sign_admin(const wire::Ed25519SigningKey& key, uint64_t op, const AdminEvent& command,
                               uint64_t issued) {
    const auto sig = key.sign(admin_event_signing_bytes(command, issued));
    return OperatorSignature{{sig.begin(), sig.end()}, op};
  }
  // Uses key 2 only for operator 2, so an unregistered id such as 99 is signed with key 1.
  void signed_admin(A::Body body, uint64_t issued, uint64_t op = kOp1) {
    const AdminEvent command{std::move(body)};
    handle(E::SignedAdmin{command, sign_admin(op == kOp2 ? key2_ : key1_, op, command, issued), issued});
  }

  // A proposal for `action` issued now, simulated over an empty snapshot and signed by `signers`.
  IceActionProposal proposal(IceAction::Body body, std::vector<uint64_t> signers = {kOp1}) {
    // The hash of a radius over an empty snapshot is nonzero, so it passes the simulation check
    // unless a test clears it. Every listed signer signs, duplicates included.
    IceActionProposal p;
    p.action = IceAction{std::move(body)};
    p.issued_at_ms = now_ms();
    p.blast_radius_hash = encode_blast_radius(blast_radius(GrivixStateSnapshot{}, p.action));
    const auto bytes = ice_proposal_signing_bytes(p.action, p.issued_at_ms, p.blast_radius_hash);
    for (uint64_t op : signers) {
      const auto sig = (op == kOp2 ? key2_ : key1_).sign(bytes);
      p.signatures.push_back(OperatorSignature{{sig.begin(), sig.end()}, op});
    }
    return p;
  }
  void propose(IceActionProposal p) { handle(E::IceProposal{std::move(p)}); }
  void propose(IceAction::Body body, std::vector<uint64_t> signers = {kOp1}) {
    propose(proposal(std::move(body), std::move(signers)));
  }

  std::size_t audit_count() const { return loop_.journals.audit.size(); }
  AuditRow last_audit() const { return loop_.journals.audit.rows().back(); }
  AuditOutcome last_outcome() const { return last_audit().outcome; }

  ManualClock clock_;
  milliseconds wall_offset_{0};
  wire::Ed25519SigningKey key1_;
  wire::Ed25519SigningKey key2_;
  GrivixEventLoop loop_;
  std::vector<SdkEvent> hook_calls_;
};

// --- freeze gate and the unsigned ICE refusal ---

TEST_F(CommitPathTest, FreezeGatesOrdinaryVerbsButNotTheThaw) {
  // Without a policy the freeze itself is applied unverified and sets freeze_until, which is what
  // arms the gate below.
  admin(A::FreezeCluster{Duration::from_secs(600)});
  ASSERT_TRUE(loop_.state.freeze_until.has_value());
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());

  admin(A::EnterMaintenance{kLocal, std::nullopt});
  const AuditRow refused = last_audit();
  EXPECT_EQ(refused.command, (AdminEvent{A::EnterMaintenance{kLocal, std::nullopt}}));
  EXPECT_TRUE(refused.operators.empty());
  EXPECT_EQ(refused.outcome,
            rejected("freeze_in_effect",
                     "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock"));
  // The refused command leaves maintenance Active and fires no hook; a refusal only adds an audit
  // row.
  EXPECT_EQ(loop_.state.maintenance.index(), M::kActive);
  EXPECT_TRUE(hook_calls_.empty());

  admin(A::Cordon{kOther});
  // Index 1 of the outcome variant is the refused form. A valid signature does not lift the gate
  // either, though its operator is still audited.
  EXPECT_EQ(last_outcome().index(), 1);
  signed_admin(A::Cordon{kOther}, now_ms());
  EXPECT_EQ(last_audit().operators, std::vector<uint64_t>{kOp1});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "freeze_in_effect");

  // The thaw passes the gate and clears freeze_until, after which the same cordon is applied.
  // There are six audit rows because every command, refused or not, leaves one.
  admin(A::ThawCluster{});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_FALSE(loop_.state.freeze_until.has_value());
  admin(A::Cordon{kOther});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_EQ(audit_count(), 6u);
}

TEST_F(CommitPathTest, FreezeThatRanOutNoLongerGates) {
  handle(E::Tick{});
  admin(A::FreezeCluster{Duration::from_secs(5)});
  // Advancing exactly the freeze length reaches its deadline, so a deadline equal to now counts as
  // run out.
  clock_.advance(seconds(5));
  handle(E::Tick{});  // expires it
  admin(A::Cordon{kOther});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
}

TEST_F(CommitPathTest, UnderAPolicyIceVerbsCommitOnlyAsProposals) {
  with_policy();
  // Under a policy, an ICE verb sent as a plain admin event is refused with not_authorized:
  // nothing is applied and no cooldown is set.
  admin(A::FreezeCluster{Duration::from_secs(600)});
  const AuditRow row = last_audit();
  EXPECT_TRUE(row.operators.empty());
  EXPECT_EQ(row.outcome, rejected("not_authorized", std::string(kIceAsAdminRefusal)));
  EXPECT_FALSE(loop_.state.freeze_until.has_value());
  EXPECT_EQ(loop_.policy->cooldowns->state(), CooldownState{});

  // One operator's signature does not stand in for the quorum either.
  signed_admin(A::KillMigration{7}, now_ms());
  EXPECT_EQ(last_audit().operators, std::vector<uint64_t>{kOp1});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "not_authorized");
  // The refused KillMigration never reaches the aborter, so no failure row is written.
  EXPECT_TRUE(loop_.journals.failures->rows().empty());

  // Ordinary verbs keep their path: unsigned ones are applied unverified.
  admin(A::EnterMaintenance{kLocal, std::nullopt});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_EQ(loop_.state.maintenance.index(), M::kEnteringMaintenance);

  // The same freeze, sent as a signed proposal, meets the quorum of one and is applied.
  propose(IceAction::FreezeCluster{Duration::from_secs(600)});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  EXPECT_TRUE(loop_.state.freeze_until.has_value());
}

TEST_F(CommitPathTest, WithoutAPolicyEverythingIsAppliedUnverified) {
  // Without a policy, ForceEvictReplica through the admin path queues an eviction directly.
  admin(A::ForceEvictReplica{5, kOther});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_EQ(loop_.state.pending_evictions.size(), 1u);

  signed_admin(A::Cordon{kOther}, 0);  // no envelope check without a policy
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());

  // Duplicate and unregistered signers and a zeroed hash are all ignored. The audit row keeps the
  // signer ids as given and records the command in its admin form.
  IceActionProposal p = proposal(IceAction::ForceCutover{5, kOther}, {kOp1, kOp1, 99});
  p.blast_radius_hash = {};  // not even the simulation is checked
  propose(p);
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_EQ(last_audit().operators, (std::vector<uint64_t>{kOp1, kOp1, 99}));
  EXPECT_EQ(last_audit().command, (AdminEvent{A::ForceCutover{5, kOther}}));
  EXPECT_EQ(loop_.state.pending_cutovers.size(), 1u);
}

// --- envelopes and signatures ---

TEST_F(CommitPathTest, EnvelopeAgeAndFutureSkewLimitsAreInclusive) {
  with_policy();
  struct Case {
    int64_t issued_offset_ms;  // relative to now
    std::string code;          // empty: accepted
  };
  // An envelope may be at most 300,000 ms old and at most 30,000 ms ahead. Both bounds are
  // accepted, and one millisecond past either is refused.
  const Case cases[] = {
      {-300'000, ""}, {-300'001, "envelope_expired"}, {30'000, ""}, {30'001, "envelope_from_future"}, {0, ""},
  };
  for (const Case& c : cases) {
    const uint64_t issued = now_ms() + c.issued_offset_ms;
    signed_admin(A::Cordon{kOther}, issued);
    if (c.code.empty()) {
      EXPECT_EQ(last_outcome(), AuditOutcome::accepted()) << c.issued_offset_ms;
    } else {
      EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, c.code) << c.issued_offset_ms;
    }
  }
  signed_admin(A::Cordon{kOther}, now_ms() - 300'001);
  EXPECT_EQ(last_outcome(),
            rejected("envelope_expired", fmt::format("signed envelope expired — issued {} ms, verified at {} ms, max "
                                                     "age 300000 ms",
                                                     now_ms() - 300'001, now_ms())));
  signed_admin(A::Cordon{kOther}, now_ms() + 30'001);
  EXPECT_EQ(last_outcome(), rejected("envelope_from_future",
                                     fmt::format("signed envelope is from the future — issued {} ms, verified at {} "
                                                 "ms, future-skew tolerance 30000 ms",
                                                 now_ms() + 30'001, now_ms())));
}

TEST_F(CommitPathTest, SignatureRefusalsNameTheOperatorAndTheReason) {
  with_policy();
  const AdminEvent command{A::EnterMaintenance{kLocal, std::nullopt}};
  const uint64_t issued = now_ms();
  OperatorSignature good = sign_admin(key1_, kOp1, command, issued);

  // Each bad signature differs from good in one way: an unknown operator, a 63-byte signature, a
  // key not registered for operator 1, or signing bytes for a different issue time.
  OperatorSignature unknown = good;
  unknown.operator_id = 99;
  OperatorSignature short_sig = good;
  short_sig.signature.pop_back();
  OperatorSignature wrong_key = sign_admin(key2_, kOp1, command, issued);  // op 1 registers key 1
  OperatorSignature other_time = sign_admin(key1_, kOp1, command, issued - 1);

  struct Case {
    OperatorSignature signature;
    AuditOutcome outcome;
  };
  const std::string mismatch = "signature failed verification against the registered public key";
  const Case cases[] = {
      {unknown, rejected("not_authorized", "operator 99 is not registered in the cluster's operator policy")},
      {short_sig, rejected("signature_invalid", "operator 1 signature invalid: signature is not 64 bytes (got 63)")},
      {wrong_key, rejected("signature_invalid", "operator 1 signature invalid: " + mismatch)},
      {other_time, rejected("signature_invalid", "operator 1 signature invalid: " + mismatch)},
  };
  // Every refusal audits the claimed operator id and leaves maintenance untouched; only the good
  // signature moves it to entering maintenance.
  for (const Case& c : cases) {
    handle(E::SignedAdmin{command, c.signature, issued});
    EXPECT_EQ(last_outcome(), c.outcome);
    EXPECT_EQ(last_audit().operators, std::vector<uint64_t>{c.signature.operator_id});
    EXPECT_EQ(loop_.state.maintenance.index(), M::kActive);
  }
  handle(E::SignedAdmin{command, good, issued});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  EXPECT_EQ(loop_.state.maintenance.index(), M::kEnteringMaintenance);
}

TEST_F(CommitPathTest, TooManySignaturesAreRefusedBeforeAnyIsVerified) {
  with_policy(1);
  IceActionProposal p = proposal(IceAction::ThawCluster{});
  // 65 signatures against a quorum of 1 are refused by count alone, reporting got 65, without
  // reaching the invalid bytes.
  p.signatures.assign(65, OperatorSignature{std::vector<uint8_t>(64, 0xEE), kOp1});  // none would verify
  propose(p);
  EXPECT_EQ(last_outcome(), rejected("insufficient_signatures", "insufficient signatures: got 65, required 1"));
  EXPECT_EQ(last_audit().operators.size(), 65u);

  // With a quorum of 100 the same count passes the bound and meets the verifier.
  with_policy(100);
  // With a quorum of 100, 65 signatures are within the count limit, so they reach verification and
  // fail as invalid.
  propose(p);
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "signature_invalid");
}

TEST_F(CommitPathTest, QuorumCountsDistinctOperators) {
  with_policy(2);
  // Two signatures from operator 1 count once, so got is 1 against 2 required and no eviction is
  // queued.
  propose(IceAction::ForceEvictReplica{5, kOther}, {kOp1, kOp1});
  EXPECT_EQ(last_outcome(), rejected("insufficient_signatures", "insufficient signatures: got 1, required 2"));
  EXPECT_EQ(last_audit().operators, (std::vector<uint64_t>{kOp1, kOp1}));
  EXPECT_TRUE(loop_.state.pending_evictions.empty());

  propose(IceAction::ForceEvictReplica{5, kOther}, {kOp1, kOp2});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  EXPECT_EQ(loop_.state.pending_evictions.size(), 1u);
}

TEST_F(CommitPathTest, AZeroQuorumStillNeedsOneSignature) {
  with_policy(0);
  // A quorum of 0 is raised to 1: an empty signature list is refused, and a single registered
  // signer is enough.
  propose(IceAction::ThawCluster{}, {});
  EXPECT_EQ(last_outcome(), rejected("insufficient_signatures", "insufficient signatures: got 0, required 1"));
  propose(IceAction::ThawCluster{}, {kOp2});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
}

TEST_F(CommitPathTest, AnUnsimulatedProposalIsRefused) {
  with_policy();
  IceActionProposal p = proposal(IceAction::ThawCluster{});
  // Zeroing the hash gives the sentinel while the signatures still cover the original hash. The
  // simulation_required refusal shows the sentinel is checked before the signatures.
  p.blast_radius_hash = {};
  propose(p);
  EXPECT_EQ(last_outcome(),
            rejected("simulation_required",
                     "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
                     "simulation-required sentinel)"));
}

// --- cooldowns ---

TEST_F(CommitPathTest, CooldownScopes) {
  with_policy();
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});
  ASSERT_EQ(last_outcome(), AuditOutcome::accepted());
  // An accepted cluster-scoped action holds the cluster for 300,000 ms from the current wall time.
  const uint64_t until = now_ms() + 300'000;

  advance_wall(seconds(10));
  // Ten seconds later the hold is still on. The message prints target None for cluster scope,
  // along with the verifier's clock.
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});
  EXPECT_EQ(last_outcome(),
            rejected("ice_cooldown_active", fmt::format("ICE cooldown active: target None blocked until {} ms "
                                                        "(verifier observed {} ms)",
                                                        until, now_ms())));
  // Everything of cluster scope waits; a thaw never does.
  propose(IceAction::KillMigration{3});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "ice_cooldown_active");
  propose(IceAction::ThawCluster{});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  propose(IceAction::ThawCluster{});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());

  // A forced eviction of v holds v, for evictions and cutovers alike, and nobody else.
  constexpr uint64_t v = 0x51;
  constexpr uint64_t w = 0x52;
  propose(IceAction::ForceEvictReplica{9, v});
  ASSERT_EQ(last_outcome(), AuditOutcome::accepted());
  // The eviction sets a hold on target v until 300,000 ms from now, printed as Some(v).
  const uint64_t v_until = now_ms() + 300'000;
  propose(IceAction::ForceEvictReplica{10, v});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).message,
            fmt::format("ICE cooldown active: target Some({}) blocked until {} ms (verifier observed {} ms)", v,
                        v_until, now_ms()));
  propose(IceAction::ForceCutover{9, v});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "ice_cooldown_active");
  // The cutover to w is accepted and starts a hold on w, which is why two per-target entries
  // remain at the end.
  propose(IceAction::ForceCutover{9, w});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  // A node-scoped flush of v is blocked by v's hold as well.
  propose(IceAction::FlushAvoidLists{AvoidScope{AvoidScope::Node{v}}});
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "ice_cooldown_active");

  // Holds end at their instant: the cluster hold set at the start has run out 300 s later.
  advance_wall(milliseconds(until - now_ms()));
  propose(IceAction::ForceRestartDaemon{DaemonRef{4, "db"}});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
  const CooldownState state = loop_.policy->cooldowns->state();
  // The accepted restart starts a new cluster hold from the current time.
  EXPECT_EQ(state.cluster_until, now_ms() + 300'000);
  EXPECT_EQ(state.per_target.size(), 2u);  // v and w are still held
}

TEST_F(CommitPathTest, RefusedAndUnverifiedProposalsSetNoCooldown) {
  with_policy(2);
  // With a quorum of 2, this single-signature proposal is refused, and the tracker still equals an
  // empty CooldownState.
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});  // one signature: refused
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(last_outcome().body).code, "insufficient_signatures");
  EXPECT_EQ(loop_.policy->cooldowns->state(), CooldownState{});

  // Keeps a handle to the tracker so its state can be read after the policy is removed. Two
  // unverified freezes in a row both apply and leave no hold.
  const auto cooldowns = loop_.policy->cooldowns;
  loop_.policy.reset();
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_EQ(cooldowns->state(), CooldownState{});

  // With a policy again the freeze is accepted, confirming that no earlier freeze left a hold
  // behind.
  with_policy(1);
  propose(IceAction::FreezeCluster{Duration::from_secs(60)});
  EXPECT_EQ(last_outcome(), AuditOutcome::accepted());
}

// --- commit steps ---

TEST_F(CommitPathTest, DropReplicasMarksChainsOnlyForTheLocalNode) {
  // A drop for another node is audited but leaves the local table alone; for kLocal each listed
  // chain maps to kDropLocalReplica.
  admin(A::DropReplicas{kOther, {1, 2}});
  EXPECT_EQ(last_outcome(), AuditOutcome::unverified());
  EXPECT_TRUE(loop_.desired_local_replicas.empty());
  admin(A::DropReplicas{kLocal, {3, 4}});
  EXPECT_EQ(loop_.desired_local_replicas.size(), 2u);
  EXPECT_EQ(loop_.desired_local_replicas.at(3), kDropLocalReplica);
  EXPECT_EQ(loop_.desired_local_replicas.at(4), kDropLocalReplica);
}

TEST_F(CommitPathTest, KillMigrationRecordsWhatTheAborterDid) {
  // Without a policy, the no-op aborter's result goes unreported.
  admin(A::KillMigration{7});  // no policy, no-op aborter: nothing to report
  EXPECT_TRUE(loop_.journals.failures->rows().empty());

  with_policy();
  // With a policy the chain commit lands. The no-op aborter on this node is then journaled as a
  // failure row tagged with the migration id, sequence 1 and the current wall time.
  propose(IceAction::KillMigration{7});
  ASSERT_EQ(last_outcome(), AuditOutcome::accepted());
  auto rows = loop_.journals.failures->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "kill-migration:7");
  EXPECT_EQ(rows[0].reason,
            "no-op migration aborter installed while admin verifier is wired — chain commit landed but KillMigration "
            "is a no-op on this node");
  EXPECT_EQ(rows[0].seq, 1u);
  EXPECT_EQ(rows[0].ts_ms, now_ms());

  auto aborter = std::make_shared<FailingAborter>();
  loop_.migration_aborter = aborter;
  // With the failing aborter and no policy, the abort is still attempted, and its error text is
  // wrapped into the failure reason.
  loop_.policy.reset();
  admin(A::KillMigration{8});
  EXPECT_EQ(aborter->aborted, std::vector<uint64_t>{8});
  rows = loop_.journals.failures->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].source, "kill-migration:8");
  EXPECT_EQ(rows[1].reason, "migration-abort dispatcher error: migration-abort dispatcher failed: boom");
}

TEST_F(CommitPathTest, MaintenanceHookReportsDrainStartAndEndOnly) {
  // Hook events come only for the local node: kind 1 with a deadline when a drain starts, and kind
  // 2 when it ends.
  handle(E::Tick{});
  admin(A::EnterMaintenance{kOther, std::nullopt});
  EXPECT_TRUE(hook_calls_.empty());

  admin(A::EnterMaintenance{kLocal, std::nullopt});
  ASSERT_EQ(hook_calls_.size(), 1u);
  EXPECT_EQ(hook_calls_[0], (SdkEvent{1, 0, kMonoStart + seconds(600)}));  // the default drain window
  // A tick during the drain reports nothing new.
  handle(E::Tick{});
  EXPECT_EQ(hook_calls_.size(), 1u);

  handle(E::MaintenanceTransition{kLocal, M{M::Maintenance{kMonoStart}}});
  ASSERT_EQ(hook_calls_.size(), 2u);
  EXPECT_EQ(hook_calls_[1], (SdkEvent{2, 0, MonoTime{}}));

  // Exiting maintenance changes state without a hook event.
  admin(A::ExitMaintenance{kLocal});
  EXPECT_EQ(loop_.state.maintenance.index(), M::kExitingMaintenance);
  EXPECT_EQ(hook_calls_.size(), 2u);

  // A drain with its own window reports that deadline; a failed drain ends it too.
  handle(E::MaintenanceTransition{kLocal, M{M::Recovery{kMonoStart}}});
  // Recovery and then Active return the node to a state where a new drain can begin.
  handle(E::MaintenanceTransition{kLocal, M{M::Active{}}});
  admin(A::EnterMaintenance{kLocal, Duration::from_secs(30)});
  ASSERT_EQ(hook_calls_.size(), 3u);
  EXPECT_EQ(hook_calls_[2], (SdkEvent{1, 0, kMonoStart + seconds(30)}));
  handle(E::MaintenanceTransition{kLocal, M{M::DrainFailed{"stuck", kMonoStart}}});
  ASSERT_EQ(hook_calls_.size(), 4u);
  EXPECT_EQ(hook_calls_[3].kind, 2u);
}

TEST_F(CommitPathTest, RefusedCommandsAndLogLinesReportNothing) {
  with_policy();
  // Operator 99 is unregistered, so the command is refused and the hook stays silent.
  signed_admin(A::EnterMaintenance{kLocal, std::nullopt}, now_ms(), 99);  // not registered
  EXPECT_EQ(loop_.state.maintenance.index(), M::kActive);
  // The log line is journaled under the local node id and fires no hook.
  handle(E::Log{5, "hello", 3});
  EXPECT_TRUE(hook_calls_.empty());
  const auto logs = loop_.journals.logs.rows();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (LogLine{5, kLocal, "hello", 1, now_ms(), false, 3}));
}

TEST_F(CommitPathTest, WithoutAHookTheReportedStateFollowsSilently) {
  // With the hook removed, reported_maintenance still follows the committed state.
  loop_.maintenance_hook = nullptr;
  admin(A::EnterMaintenance{kLocal, std::nullopt});
  EXPECT_EQ(loop_.reported_maintenance, M::kEnteringMaintenance);
}

TEST_F(CommitPathTest, IntentEventsFillTheDesiredStateTables) {
  // Intent events write the desired-state tables directly. A DaemonIntent with no placement erases
  // the old placement, and none of these events adds an audit row.
  handle(E::ReplicaTarget{5, 3});
  handle(E::LocalReplicaIntent{6, kDropLocalReplica});
  handle(E::DaemonIntent{"db", 4, true, kOther});
  EXPECT_EQ(loop_.replica_targets.at(5), 3u);
  EXPECT_EQ(loop_.desired_local_replicas.at(6), kDropLocalReplica);
  EXPECT_TRUE(loop_.daemon_intents.at({"db", 4}));
  EXPECT_EQ(loop_.daemon_placements.at({"db", 4}), kOther);
  handle(E::DaemonIntent{"db", 4, false, std::nullopt});
  EXPECT_FALSE(loop_.daemon_intents.at({"db", 4}));
  EXPECT_FALSE(loop_.daemon_placements.contains({"db", 4}));
  EXPECT_EQ(audit_count(), 0u);
}

}  // namespace
}  // namespace qel::grivix
