/*
 * Decides how a relayed interest is served, with the caller holding the relay-state lock.
 * evaluate_sensing_interest runs the message checks in a fixed order, maps each failure to an
 * EvaluationOutcome and moves the matching statistics, then calls evaluate_interest. That function
 * finds or creates the ControlledInterest keyed by (name, interest key) and registers the sender
 * at each active node's stream in the delivery table. needs_candidates lets a caller skip
 * gathering candidates for interests already held. relay_targets turns the accepted nodes into
 * (node, effective interval) pairs.
 */
#include "src/adapter/qel/behavior/sensing/relay_evaluation.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qel::sensing {

namespace {

using Outcome = EvaluationOutcome;
using EvalResult = Result<RelayEvaluation, EvaluationOutcome>;

// Every refusal goes through here, so numbers and detail stay zero when a code carries none.
EvalResult refuse_evaluation(Outcome::Code code, std::pair<uint64_t, uint64_t> numbers = {}, uint8_t detail = 0) {
  return EvalResult(Err{Outcome{code, numbers, detail}});
}

}  // namespace

std::string EvaluationOutcome::text() const {
  switch (code) {
    case Code::TooManyMatches:
      return fmt::format("{} candidates match, more than the {} that All accepts", numbers.first, numbers.second);
    case Code::OverMax:
      return fmt::format("{} serving nodes asked for, more than the maximum of {}", numbers.first, numbers.second);
    case Code::NoneAccepted:
      return "no serving node accepted the subscriber";
    case Code::ScopeConflict:
      return "the relayed interest is held under another scope";
    case Code::NotRelayable:
      return "the message is not a relayable interest";
    case Code::NodeMismatch:
      return fmt::format("the message names node {:x}, sent by {:x}", numbers.first, numbers.second);
    case Code::BadConstraints:
      return fmt::format("constraints refused (code {}, {} bytes)", numbers.first, numbers.second);
    case Code::BadKey:
      return fmt::format("interest key refused (code {})", numbers.first);
    case Code::RootMismatch:
      return fmt::format("owner root refused (detail {})", detail);
  }
  // Reached only for a Code value outside the enumerators, such as one cast from a raw byte.
  return "unknown evaluation outcome";
}

Result<RelayEvaluation, EvaluationOutcome> evaluate_interest(RelayState& relay, const SensingInterest& interest,
                                                             uint64_t sender, Duration c, Duration d,
                                                             std::span<const SensingCandidate> candidates,
                                                             MonoTime now) {
  const Key32 key = sensing_interest_key(interest);
  const Key32& scope = interest.owner_root;
  // The relay map is keyed by name and interest key together, so one name with two different keys
  // gives two separate entries.
  const std::pair<std::string, Key32> map_key{interest.name, key};
  RelayEvaluation out{.name = interest.name, .interest_key = key};

  auto it = relay.interests.find(map_key);
  if (it != relay.interests.end()) {
    // An existing entry is reused as it stands only when it is not organisation-scoped and holds
    // this same owner root; a hit never runs the controller again.
    if (it->second.org_scoped() || it->second.scope() != scope) return refuse_evaluation(Outcome::Code::ScopeConflict);
  } else {
    auto selection = relay.controller.select(interest.target, interest.count, scope, candidates);
    if (!selection) {
      const SelectError& e = selection.error();
      // The controller's OverMax stays OverMax and every other selection error becomes
      // TooManyMatches; both carry the asked and limit counts.
      const auto code = e.code == SelectError::Code::OverMax ? Outcome::Code::OverMax : Outcome::Code::TooManyMatches;
      return refuse_evaluation(code, {e.asked, e.limit});
    }
    ControlledInterest fresh{
        .record = InterestRecord{.node = std::nullopt, .interval = c, .ttl = d, .interest = interest,
                                 .org_scoped = false, .org_key = scope},
        .active = std::move(selection->primaries),
        .standbys = std::move(selection->standbys),
    };
    // The entry is inserted before any registration, so the loop below reads the active list
    // through one iterator for both new and existing entries.
    it = relay.interests.emplace(map_key, std::move(fresh)).first;
    out.created = true;
  }

  out.nodes = it->second.active;
  const SensingSubscriber subscriber = SensingSubscriber::peer(sender);
  // Registration is tried at every active node even after a refusal, and a replay is kept whether
  // or not that node accepted.
  for (uint64_t n : out.nodes) {
    RegisterOutcome registered =
        relay.deliveries.register_subscriber(SensingKey{interest.name, key, n}, subscriber, c, scope, d, now);
    if (registered.upsert.kind == UpsertOutcome::Kind::Accepted) out.accepted.push_back(n);
    if (registered.replay) out.replays.push_back(std::move(*registered.replay));
  }
  if (out.accepted.empty()) {
    const bool served = std::any_of(out.nodes.begin(), out.nodes.end(), [&](uint64_t n) {
      return relay.deliveries.subscriptions.effective_interval(SensingKey{interest.name, key, n}, now).has_value();
    });
    // The entry is dropped only when none of its active streams has an effective interval at now.
    // A refused sender therefore leaves in place an interest that others still use, while a
    // brand-new interest that no node accepted is removed again.
    if (!served) relay.interests.erase(map_key);
    return refuse_evaluation(Outcome::Code::NoneAccepted);
  }
  return EvalResult(std::move(out));
}

Result<RelayEvaluation, EvaluationOutcome> evaluate_sensing_interest(RelayState& relay, const SensingMessage& message,
                                                                     uint64_t sender, const Key32& expected_root,
                                                                     const Key32& root, SensingStats& stats,
                                                                     std::span<const SensingCandidate> candidates,
                                                                     MonoTime now) {
  using Code = ConstraintsError::Code;
  // Only kind 0 is relayable; other kinds are refused without touching the statistics.
  if (message.kind != 0) return refuse_evaluation(Outcome::Code::NotRelayable);
  if (message.node != sender) {
    count_in(stats.scope_rejected);
    count_in(stats.messages_rejected);
    return refuse_evaluation(Outcome::Code::NodeMismatch, {message.node, sender});
  }
  auto opened = open_interest_message(message, stats);
  if (!opened) {
    const ConstraintsError& e = opened.error();
    const auto code = static_cast<uint8_t>(e.code);
    // The constraints error is mapped by its numeric code: NotAnInterest and 8 become
    // NotRelayable, codes below 7 and 9 become BadConstraints with the code and length, and every
    // other code becomes BadKey.
    if (e.code == Code::NotAnInterest || code == 8) return refuse_evaluation(Outcome::Code::NotRelayable);
    if (code < 7 || code == 9) return refuse_evaluation(Outcome::Code::BadConstraints, {code, e.length});
    return refuse_evaluation(Outcome::Code::BadKey, {code, 0});
  }
  // The three root checks run in this order, and details 0, 1 and 2 tell them apart; only the
  // mismatch of the message's own root also counts as a rejected message.
  if (message.owner_root != expected_root) {
    count_in(stats.scope_rejected);
    count_in(stats.messages_rejected);
    return refuse_evaluation(Outcome::Code::RootMismatch, {}, 0);
  }
  if (expected_root != root) {
    count_in(stats.scope_rejected);
    return refuse_evaluation(Outcome::Code::RootMismatch, {}, 1);
  }
  if (opened->owner_root != expected_root) {
    count_in(stats.scope_rejected);
    return refuse_evaluation(Outcome::Code::RootMismatch, {}, 2);
  }
  // The lease is capped at the relay's bound: 60 s asked against the default 30 s bound gives 30
  // s.
  auto evaluated = evaluate_interest(relay, *opened, sender, message.duration_c,
                                     std::min(message.duration_d, relay.lease_bound), candidates, now);
  // Of evaluate_interest's refusals, only ScopeConflict counts as a rejected message here.
  if (!evaluated && evaluated.error().code == Outcome::Code::ScopeConflict) count_in(stats.messages_rejected);
  return evaluated;
}

bool needs_candidates(const RelayState& relay, const SensingMessage& message) {
  // A throwaway stats object, so opening the message here moves none of the node's counters. A
  // message that does not open answers false, since evaluation refuses it before reaching the
  // controller.
  SensingStats uncounted;
  const auto opened = open_interest_message(message, uncounted);
  if (!opened) return false;
  return !relay.interests.contains({opened->name, sensing_interest_key(*opened)});
}

std::vector<std::pair<uint64_t, Duration>> relay_targets(std::span<const uint64_t> accepted,
                                                         const SensingTable& subscriptions, const std::string& name,
                                                         const Key32& interest_key, MonoTime now) {
  std::vector<std::pair<uint64_t, Duration>> out;
  for (uint64_t n : accepted) {
    // Accepted nodes whose stream has no effective interval at now are left out; the rest keep
    // their accepted order.
    if (const OptDuration e = subscriptions.effective_interval(SensingKey{name, interest_key, n}, now)) {
      out.emplace_back(n, *e);
    }
  }
  return out;
}

}  // namespace qel::sensing
