// What the replication task does with one received message: the leader serves requests from its
// file under the token bucket, followers apply batches, refusals steer the follower, heartbeats
// feed the peer view and resolve two leaders.

#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <limits>
#include <variant>

namespace qel::redex {
namespace {

using R = ReplicationRole;

// A refusal's text for the older request form.
constexpr std::string_view kUncheckedText =
    "sync request of the unchecked form (type 32) refused: this leader serves only requests that name the "
    "follower's last event (type 36); upgrade the follower";

}  // namespace

asio::awaitable<void> ReplicationRuntime::handle(ReplicationCommand command) {
  if (!is_member(command.from)) co_return;
  const uint64_t from = command.from;
  switch (command.message.index()) {
    case 0: co_await on_heartbeat(from, std::move(std::get<0>(command.message))); break;
    case 1: co_await on_request(from, std::move(std::get<1>(command.message))); break;
    case 2: co_await on_response(from, std::move(std::get<2>(command.message))); break;
    case 3: co_await on_refusal(from, std::move(std::get<3>(command.message))); break;
    default: break;  // Shutdown is the task's own business
  }
}

asio::awaitable<void> ReplicationRuntime::on_heartbeat(uint64_t from, Heartbeat m) {
  if (m.channel != channel_) co_return;
  const bool says_leader = m.role == static_cast<uint8_t>(R::Leader);
  bool leader_left = false;
  {
    wire::MutexLock lock(view_mu_);
    view_.entries[from] = PeerViewEntry{clock_->now(), m.next_seq, m.role};
    // A follower that follows nobody follows the member that says it leads (and checks first that
    // their logs agree, since it may have led once itself).
    if (says_leader && !view_.leader && coordinator_->role() == R::Follower) {
      view_.leader = from;
      agreed_leader_.reset();
      probe_since_.reset();
      diverged_streak_ = 0;
    }
    leader_left = !says_leader && view_.leader == from;
  }
  // The member this node follows stepped down: follow whoever leads next.
  if (leader_left) forget_leader();
  if (!says_leader || coordinator_->role() != R::Leader || from == own_id_) co_return;

  const uint64_t ours = probes_.next_seq();
  if (ours > m.next_seq) co_return;
  if (ours == m.next_seq && own_id_ < from) co_return;
  const StepResult r = co_await coordinator_->step(R::Follower, role_event::kSteppedDown);
  if (r.kind == StepResult::Kind::Transitioned) set_leader(from);
}

asio::awaitable<void> ReplicationRuntime::refuse(uint64_t to, const SyncRequest& request, RefusalReason reason,
                                                 uint64_t first_retained, std::string text) {
  // Built as a named value: an aggregate temporary inside a co_await expression is not safe with
  // every compiler this builds with.
  SyncRefusal refusal{std::move(text), channel_, request.since_seq, first_retained, request.request_id, reason};
  (void)co_await transport_->send_sync_refusal(to, std::move(refusal));
}

std::optional<uint64_t> ReplicationRuntime::divergence_of(const SyncRequest& request) const {
  const uint64_t end = file_->next_seq();
  // The follower holds events this log does not have.
  if (request.since_seq > end) return end;
  if (!request.prev_hash || request.since_seq == 0) return std::nullopt;
  const uint64_t before = request.since_seq - 1;
  if (before < file_->first_seq()) return std::nullopt;  // no longer held here: nothing to compare
  const auto ours = file_->event_hash(before);
  // An unreadable event of this log cannot be compared; serving on is what the follower needs.
  if (!ours || *ours == *request.prev_hash) return std::nullopt;
  return before;
}

asio::awaitable<void> ReplicationRuntime::on_request(uint64_t from, SyncRequest m) {
  if (m.channel != channel_) co_return;
  if (coordinator_->role() != R::Leader) {
    co_await refuse(from, m, RefusalReason::NotLeader);
    co_return;
  }
  if (!m.checked) {
    co_await refuse(from, m, RefusalReason::Unchecked, 0, std::string(kUncheckedText));
    co_return;
  }
  if (const auto at = divergence_of(m)) {
    co_await refuse(from, m, RefusalReason::Diverged, *at, fmt::format("diverged at {}", *at));
    co_return;
  }
  SyncAnswer answer = file_->read_sync_range(m, channel_);
  if (auto* refusal = std::get_if<SyncRefusal>(&answer)) {
    (void)co_await transport_->send_sync_refusal(from, std::move(*refusal));
    co_return;
  }
  SyncResponse& batch = std::get<SyncResponse>(answer);
  const uint64_t cost = batch_cost(batch);
  bool granted;
  {
    wire::MutexLock lock(bucket_mu_);
    granted = bucket_.try_acquire(cost, m.traffic_class, clock_->now(), background_fraction_);
  }
  if (!granted) {
    co_await refuse(from, m, RefusalReason::Throttled);
    co_return;
  }
  if (coordinator_->role() != R::Leader) {
    co_await refuse(from, m, RefusalReason::NotLeader);
    co_return;
  }
  stats_->add(ReplicationStats::BytesServed, cost);
  batch.request_id = m.request_id;
  if (!co_await transport_->send_sync_response(from, std::move(batch))) {
    wire::MutexLock lock(bucket_mu_);
    bucket_.refund(cost);
  }
}

void ReplicationRuntime::skip_forward(uint64_t target) {
  stats_->add(ReplicationStats::GapsSkipped);
  (void)file_->skip_to(target);
}

asio::awaitable<void> ReplicationRuntime::on_response(uint64_t from, SyncResponse m) {
  if (m.channel != channel_) co_return;
  const MonoTime now = clock_->now();
  if (!pending_.take_fresh(from, m.request_id, now)) co_return;
  if (leader() != from) co_return;
  if (coordinator_->role() != R::Follower) co_return;

  std::optional<uint64_t> next_at_ask;
  {
    wire::MutexLock lock(view_mu_);
    const auto it = std::find_if(asked_at_.begin(), asked_at_.end(), [&](const auto& a) { return a.first == m.request_id; });
    if (it != asked_at_.end()) {
      next_at_ask = it->second;
      asked_at_.erase(it);
    }
  }
  if (!co_await reconcile(from, m, next_at_ask.value_or(std::numeric_limits<uint64_t>::max()))) co_return;

  const uint64_t before = probes_.next_seq();
  const bool asked_ahead = co_await ask_ahead(from, m, now);
  const uint64_t batch_end = m.entries.empty() ? m.start_seq : m.entries.back().seq + 1;
  const SyncResponse copy = m;  // shares the payloads, for a second attempt after a gap
  const ApplyOutcome outcome = co_await apply_sync_response_async(file_, channel_, std::move(m), apply_);
  switch (outcome.kind) {
    case ApplyOutcome::Kind::Applied: {
      coordinator_->raise_causal_position(outcome.next_seq);
      if (outcome.next_seq > before) {
        backoff_.clear(from);
        if (asked_ahead && outcome.next_seq == batch_end) break;  // the rest is asked for already
        // Brought forward and the leader is further still: ask for the rest now, not at the tick.
        bool behind = false;
        {
          wire::MutexLock lock(view_mu_);
          const auto it = view_.entries.find(from);
          behind = it != view_.entries.end() && it->second.next_seq > outcome.next_seq;
        }
        if (behind && coordinator_->role() == R::Follower && leader() == from) co_await ask(from, now, true);
        break;
      }
      bool behind = false;
      {
        wire::MutexLock lock(view_mu_);
        const auto it = view_.entries.find(from);
        behind = it != view_.entries.end() && view_.live(it->second, now) && it->second.next_seq > outcome.next_seq;
      }
      if (behind) backoff_.record_failure(from, now);
      break;
    }
    case ApplyOutcome::Kind::Gap: {
      // Moving forward is only for events the leader no longer holds; a batch that starts past
      // this end while the leader still holds what lies between is an answer to an older request.
      if (outcome.retained) break;
      stats_->add(ReplicationStats::GapsSkipped);
      if (!file_->skip_to(outcome.first_seq)) break;
      const ApplyOutcome again = co_await apply_sync_response_async(file_, channel_, copy, apply_);
      if (again.kind == ApplyOutcome::Kind::Applied) coordinator_->raise_causal_position(again.next_seq);
      break;
    }
    case ApplyOutcome::Kind::Failed:
      stats_->add(ReplicationStats::FailedApplies);
      if (!coordinator_->retain_on_apply_error()) {
        (void)co_await coordinator_->step(R::Stopped, leaving_event(coordinator_->role()));
      } else {
        // Retention may compact a persistent file, which writes and syncs: not on a worker.
        auto job = runtime::spawn_blocking([file = file_] { file->retention_pass(); });
        (void)co_await job.join();
      }
      break;
    default:
      break;  // a batch for another channel, out of order, or already held
  }
}

asio::awaitable<bool> ReplicationRuntime::ask_ahead(uint64_t from, const SyncResponse& m, MonoTime now) {
  if (m.entries.empty() || m.start_seq != probes_.next_seq()) co_return false;
  const SyncEntry& last = m.entries.back();
  // Only a run of consecutive events is applied whole; anything else is for the tick to sort out.
  if (last.seq != m.start_seq + (m.entries.size() - 1)) co_return false;
  const uint64_t end = last.seq + 1;
  bool behind = false;
  {
    wire::MutexLock lock(view_mu_);
    const auto it = view_.entries.find(from);
    behind = it != view_.entries.end() && it->second.next_seq > end;
  }
  if (!behind || coordinator_->role() != R::Follower || leader() != from || backoff_.blocked(from, now)) co_return false;
  co_await send_request(from, now, true, end, wire::xxh3_64(last.payload.span()), end);
  co_return true;
}

bool ReplicationRuntime::set_aside(uint64_t from_leader, uint64_t first) {
  const uint64_t end = probes_.next_seq();
  auto moved = file_->set_aside_from(first);
  if (!moved) {
    // The suffix stays (a later batch tries again); the failure counts as a failed apply.
    stats_->add(ReplicationStats::FailedApplies);
    return false;
  }
  if (moved->empty()) return true;
  stats_->add(ReplicationStats::SuffixesSetAside);
  stats_->add(ReplicationStats::EventsSetAside, moved->size());
  SetAsideRecord record{first, end, from_leader, clock_->now(), file_->set_aside_path(first, end), {}};
  if (!file_->disk()) {
    for (auto& e : *moved) record.events.push_back({e.seq, std::move(e.payload)});
  }
  wire::MutexLock lock(log_mu_);
  if (set_aside_log_.size() >= kSetAsideLogLimit) set_aside_log_.pop_front();
  set_aside_log_.push_back(std::move(record));
  return true;
}

asio::awaitable<bool> ReplicationRuntime::reconcile(uint64_t from, SyncResponse& m, uint64_t next_at_ask) {
  const uint64_t next = probes_.next_seq();
  const bool overlaps = m.start_seq < next && m.start_seq >= file_->first_seq();
  if (overlaps && next != next_at_ask) {
    // The log changed since this was asked: the comparison below would be against another log.
    // What lies past the end can still be applied as a plain batch.
    std::erase_if(m.entries, [&](const SyncEntry& e) { return e.seq < next; });
    if (m.entries.empty()) co_return false;
    m.start_seq = m.entries.front().seq;
    co_return true;
  }
  if (overlaps) {
    std::size_t i = 0;
    for (; i < m.entries.size() && m.entries[i].seq < next; ++i) {
      if (m.entries[i].seq != m.start_seq + i) co_return false;  // not one run: not a batch to trust
      if (file_->event_hash(m.entries[i].seq) != wire::xxh3_64(m.entries[i].payload.span())) break;
    }
    const uint64_t agreed_to = m.start_seq + i;  // the logs agree on [start_seq, agreed_to)
    if (i == m.entries.size() && agreed_to < next && !m.entries.empty()) {
      // A prefix confirmed, the rest not yet compared: ask from where the batch ended.
      {
        wire::MutexLock lock(view_mu_);
        probe_since_ = agreed_to;
      }
      co_await ask(from, clock_->now(), true);
      co_return false;
    }
    // From `agreed_to` on this log differs from the leader's (or the leader has nothing there).
    if (agreed_to < next && !set_aside(from, agreed_to)) co_return false;
    m.entries.erase(m.entries.begin(), m.entries.begin() + static_cast<std::ptrdiff_t>(i));
    m.start_seq = agreed_to;
  }
  {
    wire::MutexLock lock(view_mu_);
    agreed_leader_ = from;
    probe_since_.reset();
    diverged_streak_ = 0;
  }
  co_return true;
}

asio::awaitable<void> ReplicationRuntime::on_refusal(uint64_t from, SyncRefusal m) {
  if (m.channel != channel_) co_return;
  if (leader() != from) co_return;
  const MonoTime now = clock_->now();
  if (!pending_.take_fresh(from, m.request_id, now)) co_return;
  switch (m.reason) {
    case RefusalReason::Throttled:
      break;  // the next tick asks again
    case RefusalReason::ChannelMismatch:
      (void)co_await coordinator_->step(R::Stopped, role_event::kShutdown);
      break;
    case RefusalReason::NotLeader:
      forget_leader();
      break;
    case RefusalReason::OutOfRange:
      skip_forward(m.first_retained != 0 ? m.first_retained : wire::saturating_add(m.since_seq, 1));
      break;
    case RefusalReason::Unchecked:
      break;  // this node never sends the unchecked form
    case RefusalReason::Diverged: {
      // Probe further back, doubling the step each time, from the point the leader named.
      uint64_t probe;
      {
        wire::MutexLock lock(view_mu_);
        const uint32_t streak = std::min<uint32_t>(diverged_streak_, 62);
        ++diverged_streak_;
        const uint64_t back = (uint64_t{1} << streak) - 1;
        const uint64_t floor = file_->first_seq();
        probe = std::max(floor, m.first_retained > back ? m.first_retained - back : 0);
        probe = std::min(probe, probes_.next_seq());
        probe_since_ = probe;
      }
      co_await ask(from, now, true);
      break;
    }
    case RefusalReason::TooLarge: {
      stats_->add(ReplicationStats::TooLargeRefused);
      // Asking again brings the same refusal, and going on without the event would leave a hole
      // in this log that no reader could tell from a lost event: this follower stops at it and
      // says why. Nothing after it is applied; an operator decides what the channel does next.
      {
        wire::MutexLock lock(log_mu_);
        if (too_large_log_.size() >= kSetAsideLogLimit) too_large_log_.pop_front();
        too_large_log_.push_back({m.first_retained, from, now});
        stop_reason_ = fmt::format(
            "replication stopped at event {}: the leader {:#x} holds it, but it is larger than the {} bytes one "
            "event may carry; no event was skipped",
            m.first_retained, from, kMaxReplicatedPayload);
      }
      const StepResult r = co_await coordinator_->step(R::Stopped, leaving_event(coordinator_->role()));
      if (r.kind == StepResult::Kind::Transitioned) forget_leader();
      break;
    }
    case RefusalReason::Corrupt:
      // The leader's copy of the next event is damaged: asking again at once would only repeat
      // the refusal. Back off from this leader until its copy is repaired or another one leads.
      backoff_.record_failure(from, now);
      break;
  }
}

}  // namespace qel::redex
