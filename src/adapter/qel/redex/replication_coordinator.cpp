/*
 * Moves one channel's role through a fixed transition table and keeps the node's causal tag in
 * step with it. step holds the asynchronous step lock for the whole call. It decides under
 * role_mu_ whether the (role, target, event) triple is a no-op, a refusal or a transition. On a
 * transition it changes the role first, then awaits the node's tag set or clear. The observer gets
 * a TransitionRecord only after that tag call succeeds, or when no tag call was needed. The causal
 * position is a separate atomic that only rises; set_causal_tag reads it at the moment of the
 * step.
 */
#include "src/adapter/qel/redex/replication_coordinator.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

namespace qel::redex {
namespace {

using R = ReplicationRole;

struct Allowed {
  R from;
  R to;
  uint8_t event;
};

// Every allowed (from, to, event) triple except kShutdown, which allowed and pair_exists handle
// before scanning for any move into Stopped.
constexpr Allowed kTable[] = {
    {R::Stopped, R::Follower, role_event::kStart},         {R::Follower, R::Candidate, role_event::kLeaderLost},
    {R::Candidate, R::Leader, role_event::kElected},       {R::Candidate, R::Follower, role_event::kOtherElected},
    {R::Leader, R::Stopped, role_event::kLeaderStop},      {R::Leader, R::Stopped, role_event::kLeaderLeaves},
    {R::Follower, R::Stopped, role_event::kFollowerLeaves}, {R::Candidate, R::Stopped, role_event::kCandidateLeaves},
    {R::Leader, R::Follower, role_event::kSteppedDown},
};

bool pair_exists(R from, R to) {
  // This function only decides whether a refusal keeps its event. Any move from a live role into
  // Stopped counts as joined, because kShutdown reaches Stopped from every role.
  if (to == R::Stopped && from != R::Stopped) return true;  // event 8 joins every role to Stopped
  for (const Allowed& a : kTable) {
    if (a.from == from && a.to == to) return true;
  }
  return false;
}

bool allowed(R from, R to, uint8_t event) {
  // This check comes before the table, so kShutdown also matches Stopped to Stopped. step catches
  // that case earlier and reports it as a NoOp.
  if (to == R::Stopped && event == role_event::kShutdown) return true;
  for (const Allowed& a : kTable) {
    if (a.from == from && a.to == to && a.event == event) return true;
  }
  return false;
}

// The numbers match TransitionRecord's kinds. Follower to Candidate and Candidate to Follower give
// no record, so the observer hears nothing of those transitions.
std::optional<uint64_t> record_kind(R from, R to) {
  if (from == R::Stopped && to == R::Follower) return 0;
  if ((from == R::Follower || from == R::Candidate) && to == R::Stopped) return 1;
  if (from == R::Candidate && to == R::Leader) return 2;
  if (from == R::Leader && to == R::Follower) return 3;
  if (from == R::Leader && to == R::Stopped) return 4;
  if (from == R::Stopped && to == R::Leader) return 5;
  return std::nullopt;
}

}  // namespace

uint8_t leaving_event(ReplicationRole role) {
  switch (role) {
    case R::Leader: return role_event::kLeaderLeaves;
    case R::Follower: return role_event::kFollowerLeaves;
    case R::Candidate: return role_event::kCandidateLeaves;
    case R::Stopped: return role_event::kShutdown;
  }
  // Reached only for a role value outside the enumerators.
  return role_event::kShutdown;
}

std::string causal_tag_text(uint64_t tag_id, uint64_t position) {
  // For example, tag 255 at position 42 gives "causal:00000000000000ff:42".
  return fmt::format("causal:{}:{}", fmt::format("{:016x}", tag_id), position);
}

ReplicationCoordinator::ReplicationCoordinator(const ReplicationConfig& config, uint64_t tag_id,
                                               std::shared_ptr<CoordinatorNode> node,
                                               std::shared_ptr<ReplicationStats> stats, const Clock& clock)
    : retain_on_apply_error_(config.retain_on_apply_error),
      tag_id_(tag_id),
      node_(std::move(node)),
      stats_(std::move(stats)),
      clock_(&clock) {}

ReplicationRole ReplicationCoordinator::role() const {
  wire::MutexLock lock(role_mu_);
  return role_;
}

// On a failed exchange, compare_exchange_weak reloads cur, and the loop stops once cur is at or
// above position. Concurrent raises to 5 and 9 therefore end at 9 in either order.
void ReplicationCoordinator::raise_causal_position(uint64_t position) noexcept {
  uint64_t cur = causal_position_.load();
  while (cur < position && !causal_position_.compare_exchange_weak(cur, position)) {
  }
}

void ReplicationCoordinator::set_observer(Observer observer) {
  wire::MutexLock lock(observer_mu_);
  observer_ = std::move(observer);
}

asio::awaitable<StepResult> ReplicationCoordinator::step(ReplicationRole target, uint8_t event) {
  auto permit = co_await step_lock_.acquire();
  if (!permit) bug("replication coordinator: step lock closed");

  // The result is built as a named value: aggregate temporaries in a co_return or co_await
  // expression are not safe with every compiler this builds with.
  StepResult result;
  result.to = target;
  result.event = event;
  {
    wire::MutexLock lock(role_mu_);
    result.from = role_;
    // Shutdown while already Stopped changes nothing and makes no tag call.
    if (role_ == R::Stopped && target == R::Stopped && event == role_event::kShutdown) {
      result.kind = StepResult::Kind::NoOp;
    } else if (!allowed(role_, target, event)) {
      result.kind = StepResult::Kind::Refused;
      // Follower to Leader is refused with no event, because no row and no shutdown path joins
      // those roles. Leader to Stopped with kStart keeps its event, because kLeaderStop joins that
      // pair.
      if (!pair_exists(role_, target)) result.event.reset();
    } else {
      // The role changes before the tag call. role() reports the new role while the node is
      // awaited, and a later TagFailure leaves it in place.
      role_ = target;
      result.kind = StepResult::Kind::Transitioned;
    }
  }
  if (result.kind != StepResult::Kind::Transitioned) co_return result;
  const R from = result.from;

  // Counted before the tag call, so these counts include steps that end in TagFailure.
  if (target == R::Leader) stats_->add(ReplicationStats::BecameLeader);
  if (event == role_event::kLeaderLost) stats_->add(ReplicationStats::LeadersLost);

  std::optional<Status<adapter::AdapterError>> tagged;
  // Only these two entries set the tag. Leader to Follower and Follower to Candidate make no tag
  // call, so tagged stays empty.
  if ((from == R::Candidate && target == R::Leader) || (from == R::Stopped && target == R::Follower)) {
    tagged = co_await node_->set_causal_tag(tag_id_, causal_position_.load());
  } else if (target == R::Stopped) {
    tagged = co_await node_->clear_causal_tag(tag_id_);
  }
  // Only a tag call that was made and failed ends the step here. No observer record is sent, and
  // only a failed clear is counted in stats.
  if (tagged && !*tagged) {
    if (target == R::Stopped) stats_->add(ReplicationStats::TagClearFailures);
    result.kind = StepResult::Kind::TagFailure;
    result.error = tagged->error();
    co_return result;
  }

  if (const auto kind = record_kind(from, target)) {
    // The shared lock lets steps read the observer while set_observer waits for exclusive access
    // to replace it.
    wire::ReaderLock lock(observer_mu_);
    if (observer_) observer_(TransitionRecord{*kind, tag_id_, clock_->now()});
  }
  co_return result;
}

}  // namespace qel::redex
