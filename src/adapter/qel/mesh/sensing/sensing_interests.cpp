/*
 * Decodes each event of a sensing-interest packet and dispatches it by kind to one of four
 * receivers, which turn accepted interests into subscription records for handle_sensing_interest.
 * Plain (1) and organisation-scoped (4) interests become peer subscriptions. Scoped ones are first
 * checked by validate_org_scoped_interest against an authority stamp captured at receipt, and that
 * stamp travels on so the serve side can confirm the authority is unchanged. Relay interests (0)
 * are evaluated inside the relay state, then subscribed stream by stream, and withdrawals (2)
 * drain the sender's subscriptions and settle each drained stream. Failures only move SensingStats
 * counters.
 */
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"

#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/behavior/sensing/relay_evaluation.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"

namespace qel::mesh {

namespace {

using sensing::SensingMessage;
using sensing::SensingStats;

// Upper bound on the captured authority's verification skew: a stamp with 301 s of skew refuses
// every scoped interest with SkewTooLarge before the certificate is verified.
constexpr uint64_t kMaxSkewSecs = 300;

// Statistics counters only; relaxed ordering suffices because nothing else is ordered against
// them.
void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The interval must be non-zero and at most max_interval, and the lease non-zero. With
// max_interval at 60 s, intervals of 0 s or 61 s fail and 60 s passes.
bool durations_ok(const SensingContext& ctx, const SensingMessage& m) {
  return !m.duration_c.is_zero() && m.duration_c <= ctx.settings.max_interval && !m.duration_d.is_zero();
}

// Counts the refusal on the given counter (none when null) and returns it as the error side;
// cert_error stays 0 for refusals that are not certificate failures.
Result<ValidatedOrgInterest, OrgScopeRefusal> refuse(std::atomic<uint64_t>* counter, OrgScopeOutcome outcome,
                                                     uint8_t cert_error = 0) {
  if (counter) count(*counter);
  return Result<ValidatedOrgInterest, OrgScopeRefusal>(Err{OrgScopeRefusal{outcome, cert_error}});
}

void receive_kind1(const SensingContext& ctx, const SensingMessage& m, uint64_t sender,
                   const identity::EntityId& entity, MonoTime now) {
  SensingStats& stats = *ctx.sensing.stats;
  // open_interest_message counts its own failures, so this returns silently. Durations are tested
  // only after a successful open, and a bad duration is not counted here.
  auto interest = sensing::open_interest_message(m, stats);
  if (!interest) return;
  if (!durations_ok(ctx, m)) return;
  // Only interests under this node's own sensing root are served; any other root (the sender's
  // entity key included) stands for the sender's and is refused.
  const sensing::Key32& root = ctx.settings.root;
  // expected is this node's root when the message names it, and the sender's entity key otherwise.
  // Traced: an owner root equal to the sender's key passes the first test and fails the second,
  // counting only scope_rejected. Any third key fails the first test and also counts
  // messages_rejected.
  const sensing::Key32 expected = m.owner_root == root ? root : entity.bytes();
  if (m.owner_root != expected) {
    count(stats.scope_rejected);
    count(stats.messages_rejected);
    return;
  }
  // Also requires the opened interest to carry that same root, so the record's org_key below is
  // always this node's root.
  if (expected != root || interest->owner_root != expected) {
    count(stats.scope_rejected);
    return;
  }
  const sensing::InterestRecord record{.node = m.node,
                                       .interval = m.duration_c,
                                       .ttl = m.duration_d,
                                       .interest = *interest,
                                       .org_scoped = false,
                                       .org_key = interest->owner_root};
  // No stamp is passed: handle_sensing_interest drops an org_scoped record without a stamp and a
  // plain record with one, so null matches org_scoped false.
  handle_sensing_interest(ctx, record, nullptr, sender, now);
}

void receive_kind4(const SensingContext& ctx, const SensingMessage& m, uint64_t sender,
                   const identity::EntityId& entity, MonoTime now) {
  SensingStats& stats = *ctx.sensing.stats;
  // Unlike kind 1, a bad interval or lease here is counted as a rejected message.
  if (!durations_ok(ctx, m)) {
    count(stats.messages_rejected);
    return;
  }
  // check_sensing_scope counts its own failures.
  auto scoped = sensing::check_sensing_scope(m, stats);
  if (!scoped) return;
  // The stamp is captured once per message. Its pointer reaches handle_sensing_interest, which
  // captures again inside the table's with call and drops the interest if the two differ.
  auto stamp = capture_authority_state(ctx.authority);
  if (!stamp) {
    // Only DirectoryBusy counts as a busy directory; every other capture error counts as a missing
    // authority.
    count(stamp.error() == CaptureError::DirectoryBusy ? stats.audience_directory_busy : stats.org_authority_missing);
    return;
  }
  const AuthorityIdentity authority{true, stamp->owner_org, stamp->verification_skew_secs};
  // The certificate window is checked against wall-clock Unix seconds. The rate limiter and the
  // subscription use the monotonic now.
  auto validated = validate_org_scoped_interest(*scoped, sender, entity, authority, stamp->floors.get(),
                                                identity::unix_seconds(ctx.clock->wall()), stats);
  if (!validated) {
    // Every refusal, whatever its code, is a strike against the sender. Since the blocked check
    // runs per event, a strike can drop the sender's later events in this same packet.
    record_membership_strike(sender, *ctx.limiter, ctx.settings.limits, now);
    return;
  }
  // A validated interest wipes the sender's earlier strikes.
  ctx.limiter->clear(sender);
  const sensing::InterestRecord record{.node = validated->node,
                                       .interval = validated->duration_c,
                                       .ttl = validated->duration_d,
                                       .interest = std::move(validated->interest),
                                       .org_scoped = true,
                                       .org_key = validated->org};
  handle_sensing_interest(ctx, record, &*stamp, sender, now);
}

bool relay_installed(const SensingContext& ctx) {
  return ctx.sensing.relay->installed();
}

// This node subscribes (`Relay`) to one chosen stream of a relayed interest and serves it here or
// asks its serving node for it.
void subscribe_relayed_stream(const SensingContext& ctx, const sensing::SensingKey& stream, Duration interval,
                              Duration lease, const sensing::SensingInterest& interest,
                              const std::optional<sensing::InterestRecord>& record, MonoTime now) {
  // The node itself subscribes as the Relay subscriber, scoped under its own sensing root.
  // effective is the stream's resulting interval and may be empty.
  const auto [outcome, effective, local] =
      ctx.sensing.table->upsert(stream, sensing::SensingSubscriber::relay(), interval, lease, ctx.settings.root, now);
  if (outcome.kind != sensing::UpsertOutcome::Kind::Accepted) return;
  // The upstream interval follows the table's effective value, passed even when empty.
  ctx.sensing.delivery->set_upstream_interval(stream, effective);
  // A stream served here goes straight into the window, and no message is sent.
  if (stream.node == ctx.node_id) {
    apply_sensing_update(ctx, stream, interest, sensing::SensingSubscriber::relay(), now);
    return;
  }
  // A remote stream needs both an interval to ask for and the record cloned from the relay's
  // controlled interest to address.
  if (!effective || !record) return;
  // Requests per (serving node, interest key) are limited to one per forward window, derived from
  // the lease by forward_window_nanos.
  if (!ctx.sensing.forward_log->should_forward(stream.node, stream.interest_key, forward_window_nanos(lease), now)) {
    return;
  }
  // The record is re-addressed to the serving node with the effective interval and the capped
  // lease; a failed build or encode sends nothing.
  if (const auto message = build_forward_message(record->addressed_to(stream.node, *effective, lease), ctx)) {
    if (const auto bytes = message->encode()) {
      ctx.send(stream.node, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
    }
  }
}

void receive_kind0(const SensingContext& ctx, const SensingMessage& m, uint64_t sender,
                   const identity::EntityId& entity, MonoTime now) {
  SensingStats& stats = *ctx.sensing.stats;
  // Neither failure here is counted.
  if (!durations_ok(ctx, m) || !relay_installed(ctx)) return;
  const sensing::Key32& root = ctx.settings.root;
  // Same root rule as kind 1, but here expected is handed to the relay evaluation instead of being
  // tested.
  const sensing::Key32 expected = m.owner_root == root ? root : entity.bytes();
  std::vector<sensing::DeliveryDecision> replays;
  std::vector<std::pair<uint64_t, Duration>> targets;
  std::optional<sensing::InterestRecord> record;
  // The candidates are only read when the relay plans an interest it does not hold yet: they are
  // built when the relay says so, and the evaluation runs again with them.
  std::optional<std::vector<sensing::SensingCandidate>> candidates;
  // The loop runs at most twice. Once candidates are built, the NeedsCandidates branch can no
  // longer be taken, so the second pass ends as Evaluated or Refused.
  enum class Pass : uint8_t { Evaluated, Refused, NeedsCandidates };
  Pass pass = Pass::NeedsCandidates;
  while (pass == Pass::NeedsCandidates) {
    pass = ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
      // An empty slot refuses, even though relay_installed passed above.
      if (!slot) return Pass::Refused;
      sensing::RelayState& relay = *slot;
      // Returning before evaluation lets the candidates be built outside the relay's with call,
      // from the node's local view.
      if (!candidates && sensing::needs_candidates(relay, m)) return Pass::NeedsCandidates;
      const std::span<const sensing::SensingCandidate> offered =
          candidates ? std::span<const sensing::SensingCandidate>(*candidates) : std::span<const sensing::SensingCandidate>();
      auto evaluated = sensing::evaluate_sensing_interest(relay, m, sender, expected, root, stats, offered, now);
      if (!evaluated) {
        // Only TooManyMatches is counted; other evaluation failures return silently.
        if (evaluated.error().code == sensing::EvaluationOutcome::Code::TooManyMatches) count(stats.evaluation_refused);
        return Pass::Refused;
      }
      count(stats.relay_evaluations);
      if (evaluated->created) {
        // A newly planned interest counts each registered node; a known one counts a refresh.
        sensing::count_in(stats.relay_nodes_registered, evaluated->nodes.size());
      } else {
        count(stats.relay_refreshes);
      }
      // Each replay becomes a delivery decision keyed by its delivery's name, interest key and
      // node. The decisions are fanned out after the relay's with call returns.
      for (sensing::Replay& r : evaluated->replays) {
        const sensing::SensingKey key{r.delivery.name, r.delivery.interest_key, r.delivery.node};
        replays.push_back(sensing::DeliveryDecision{.subscriber = r.subscriber, .key = key, .summary = r.delivery});
      }
      // The (node, interval) pairs to subscribe to, plus a clone of the controlled interest for
      // addressing forwards.
      targets = sensing::relay_targets(evaluated->accepted, relay.deliveries.subscriptions, evaluated->name,
                                       evaluated->interest_key, now);
      record = sensing::clone_controlled_interest(relay, evaluated->name, evaluated->interest_key);
      return Pass::Evaluated;
    });
    if (pass == Pass::NeedsCandidates) {
      candidates = build_sensing_candidates(m.name, sensing_local_view(ctx), &stats);
    }
  }
  if (pass != Pass::Evaluated) return;
  // Replays go out even when no stream needs subscribing afterwards.
  if (!replays.empty()) fan_out_delivery(ctx, replays, now);
  if (targets.empty()) return;
  // The message is opened only after evaluation. A failure here leaves the replays sent and the
  // relay state already updated.
  const auto interest = sensing::open_interest_message(m, stats);
  if (!interest) return;
  // Same cap as handle_sensing_interest: a 600 s lease with a 120 s max interval gives 120 s.
  const Duration lease = std::min(m.duration_d, ctx.settings.max_interval);
  // All targets share the interest's name and key; only the serving node differs per stream.
  const sensing::Key32 key = sensing::sensing_interest_key(*interest);
  for (const auto& [node, interval] : targets) {
    subscribe_relayed_stream(ctx, sensing::SensingKey{interest->name, key, node}, interval, lease, *interest, record,
                             now);
  }
}

void receive_withdraw(const SensingContext& ctx, const SensingMessage& m, uint64_t sender, MonoTime now) {
  // The generation is read before draining and is empty when the window is disabled; in that case
  // a locally served stream is never deactivated here.
  const std::optional<uint64_t> generation = ctx.sensing.window->enabled_generation();
  const std::vector<sensing::StreamChange> drained =
      ctx.sensing.table->drain_matching(m.interest_key, m.notice_node, sensing::SensingSubscriber::peer(sender), now);
  for (const sensing::StreamChange& change : drained) settle_drained_stream(ctx, change, generation, now);
}

// Owns its own copy of the context and handles each inbound message with the packet clock's
// monotonic now.
class SensingInterestHandler final : public InboundHandler {
 public:
  explicit SensingInterestHandler(SensingContext ctx) : ctx_(std::move(ctx)) {}
  void handle(const InboundMessage& message, const PacketContext& packet) override {
    receive_sensing_interests(ctx_, message.sender, message.events, packet.clock.now());
  }

 private:
  SensingContext ctx_;
};

}  // namespace

// Set only re-times the upstream interval. Cleared retires the stream if no subscriber is left,
// then withdraws it when remote, or deactivates it in the window when local and a generation was
// captured. Other kinds change nothing.
void settle_drained_stream(const SensingContext& ctx, const sensing::StreamChange& drained,
                           std::optional<uint64_t> window_generation, MonoTime now) {
  const auto& [stream, change] = drained;
  if (change.kind == sensing::IntervalChange::Kind::Set) {
    ctx.sensing.delivery->set_upstream_interval(stream, change.interval);
    return;
  }
  if (change.kind != sensing::IntervalChange::Kind::Cleared) return;
  sensing::retire_if_unsubscribed(*ctx.sensing.registration_lock, *ctx.sensing.table, *ctx.sensing.delivery, stream,
                                  now);
  if (stream.node != ctx.node_id) {
    send_sensing_withdraw(ctx, stream);
  } else if (window_generation) {
    ctx.sensing.window->deactivate_if_enabled(stream.interest_key, *window_generation);
  }
}

// The certificate is decoded first, so an undecodable block counts as invalid before any other
// test. Each refusal increments its own statistic through refuse.
Result<ValidatedOrgInterest, OrgScopeRefusal> validate_org_scoped_interest(
    const sensing::ScopedInterest& scoped, uint64_t sender, const identity::EntityId& entity,
    const AuthorityIdentity& authority, const identity::FloorMap* floors, uint64_t now_unix_secs,
    SensingStats& stats) {
  using R = Result<ValidatedOrgInterest, OrgScopeRefusal>;
  const auto cert = identity::OrgCert::decode(*scoped.owner_cert);
  if (!cert) return refuse(&stats.org_certificate_invalid, OrgScopeOutcome::CertificateInvalid, cert.error().code());
  if (cert->subject != entity) return refuse(&stats.org_subject_mismatch, OrgScopeOutcome::SubjectMismatch);
  if (!scoped.scoped && scoped.node != sender) return refuse(&stats.messages_rejected, OrgScopeOutcome::NodeNotSender);
  if (!authority.present) return refuse(&stats.org_authority_missing, OrgScopeOutcome::NoAuthority);
  if (cert->org != authority.org) return refuse(&stats.org_wrong_organisation, OrgScopeOutcome::WrongOrganisation);
  using E = identity::OrgCertError::Kind;
  if (authority.skew_secs > kMaxSkewSecs) {
    return refuse(&stats.org_certificate_invalid, OrgScopeOutcome::CertificateInvalid,
                  static_cast<uint8_t>(E::SkewTooLarge));
  }
  if (auto verified = identity::verify_org_cert(*cert); !verified) {
    return refuse(&stats.org_certificate_invalid, OrgScopeOutcome::CertificateInvalid, verified.error().code());
  }
  if (auto window = identity::check_cert_window(*cert, authority.skew_secs, now_unix_secs); !window) {
    return refuse(&stats.org_certificate_invalid, OrgScopeOutcome::CertificateInvalid, window.error().code());
  }
  // With no floor map, or no entry for (org, subject), nothing is revoked. With a floor of 5,
  // generation 4 is refused and 5 accepted.
  if (floors) {
    const auto floor = floors->find(identity::FloorKey{cert->org, cert->subject});
    if (floor != floors->end() && cert->generation < floor->second) {
      return refuse(&stats.org_revoked, OrgScopeOutcome::Revoked);
    }
  }
  // Ties the interest to the organisation: its owner root must be the audience key derived from
  // the certificate's org.
  if (sensing::org_audience_key_for(cert->org) != scoped.interest.owner_root) {
    return refuse(&stats.org_audience_mismatch, OrgScopeOutcome::AudienceMismatch);
  }
  return R(ValidatedOrgInterest{.scoped = scoped.scoped,
                                .node = scoped.node,
                                .org = cert->org,
                                .subject = cert->subject,
                                .interest = scoped.interest,
                                .duration_c = scoped.duration_c,
                                .duration_d = scoped.duration_d,
                                .org_block = *scoped.owner_cert});
}

void receive_sensing_interests(const SensingContext& ctx, uint64_t sender, std::span<const wire::SharedBytes> events,
                               MonoTime now) {
  // Nothing is counted for an unattributed sender or while sensing is disabled.
  if (sender == 0 || !ctx.settings.enabled) return;
  SensingStats& stats = *ctx.sensing.stats;
  for (const wire::SharedBytes& event : events) {
    // Checked per event, so strikes recorded earlier in this packet take effect at once.
    if (membership_peer_blocked(sender, *ctx.limiter, ctx.settings.limits.limit, now)) {
      count(stats.messages_rejected);
      continue;
    }
    auto message = SensingMessage::decode(event.span());
    if (!message) {
      count(stats.messages_rejected);
      continue;
    }
    // Events from a sender with no bound entity are skipped without counting. Kind 2 needs the
    // binding too, though it never reads it.
    const std::optional<identity::EntityId> entity = ctx.bindings->entity_of(sender);
    if (!entity) continue;
    switch (message->kind) {
      case 1: receive_kind1(ctx, *message, sender, *entity, now); break;
      case 4: receive_kind4(ctx, *message, sender, *entity, now); break;
      case 2: receive_withdraw(ctx, *message, sender, now); break;
      case 0: receive_kind0(ctx, *message, sender, *entity, now); break;
      default: break;  // 3 is ignored
    }
  }
}

// Each handler owns the context moved into it.
std::shared_ptr<InboundHandler> sensing_interest_handler(SensingContext ctx) {
  return std::make_shared<SensingInterestHandler>(std::move(ctx));
}

}  // namespace qel::mesh
