// What the replication task does with one received message: the leader serves requests from its
// file under the token bucket, followers apply batches, refusals steer the follower, heartbeats
// feed the peer view and resolve two leaders.

#include "src/adapter/qel/redex/prefix_digest.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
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

// A refusal of a plain request in the reasons every node reads: an entry that failed its checksum is
// out of range, as it is for a leader that has no other reason for it; the follower is told this
// leader's first retained event and asks again.
void make_plain(SyncRefusal& refusal, uint64_t first_retained) {
  if (static_cast<uint8_t>(refusal.reason) <= kPlainRefusalReasonLimit) return;
  refusal.reason = RefusalReason::OutOfRange;
  refusal.first_retained = first_retained;
}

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
      reset_agreement_locked();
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

std::optional<SyncRefusal> ReplicationRuntime::check_prefix(const SyncRequest& request) const {
  const auto refusal = [&](RefusalReason reason, uint64_t at, std::string text) {
    return SyncRefusal{std::move(text), channel_, request.since_seq, at, request.request_id, reason};
  };
  const uint64_t end = file_->next_seq();
  // The follower holds events this log does not have.
  if (request.since_seq > end) return refusal(RefusalReason::Diverged, end, fmt::format("diverged at {}", end));
  if (request.digest_from >= request.since_seq) return std::nullopt;  // an empty range: nothing to compare
  const uint64_t run = file_->held_run_start(request.since_seq);
  // Nothing held just before since_seq (no longer, or never): nothing to compare.
  if (run == request.since_seq) return std::nullopt;
  // Part of the range lies where this log holds no unbroken run: the follower compares from its start.
  if (request.digest_from < run) {
    return refusal(RefusalReason::OutOfRange, run,
                   fmt::format("compare from {}: no unbroken run of events is held before it", run));
  }
  if (file_->range_digest(request.digest_from, request.since_seq) == request.digest) return std::nullopt;
  const uint64_t before = request.since_seq - 1;
  return refusal(RefusalReason::Diverged, before, fmt::format("diverged at {}", before));
}

asio::awaitable<void> ReplicationRuntime::on_request(uint64_t from, SyncRequest m) {
  if (m.channel != channel_) co_return;
  // A node of the plain forms has no form for a checked request: it ignores it, as it would any
  // type it does not know.
  if (m.checked && plain_only_) co_return;
  if (coordinator_->role() != R::Leader) {
    co_await refuse(from, m, RefusalReason::NotLeader);
    co_return;
  }
  // A checked request is served only to a follower that agrees; a plain one as it comes, within one
  // message (its sender reads no parts).
  const std::size_t one_message = transport_->max_frame_bytes();
  if (m.checked) {
    if (auto refusal = check_prefix(m)) {
      (void)co_await transport_->send_sync_refusal(from, std::move(*refusal));
      co_return;
    }
  } else if (const uint32_t fits = one_message_budget(one_message); m.max_bytes == 0 || m.max_bytes > fits) {
    m.max_bytes = fits;
  }
  SyncAnswer answer = file_->read_sync_range(m, channel_);
  if (auto* refusal = std::get_if<SyncRefusal>(&answer)) {
    if (!m.checked && refusal->reason == RefusalReason::TooLarge) {
      co_await refuse_too_large_for_one_message(from, m);
    } else {
      if (!m.checked) make_plain(*refusal, file_->first_seq());
      (void)co_await transport_->send_sync_refusal(from, std::move(*refusal));
    }
    co_return;
  }
  SyncResponse& batch = std::get<SyncResponse>(answer);
  if (!m.checked && encoded_response_len(batch) > one_message) {
    co_await refuse_too_large_for_one_message(from, m);
    co_return;
  }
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

asio::awaitable<void> ReplicationRuntime::refuse_too_large_for_one_message(uint64_t to, const SyncRequest& request) {
  // The asker reads no parts and has no reason for this: `Throttled` makes it ask again, where
  // `OutOfRange` would make it skip the event. It stays behind here; this leader counts why.
  stats_->add(ReplicationStats::TooLargeForOneMessage);
  co_await refuse(to, request, RefusalReason::Throttled);
}

void ReplicationRuntime::skip_forward(uint64_t target) {
  stats_->add(ReplicationStats::GapsSkipped);
  (void)file_->skip_to(target);
}

asio::awaitable<void> ReplicationRuntime::on_response(uint64_t from, SyncResponse m) {
  if (m.channel != channel_) co_return;
  const MonoTime now = clock_->now();
  if (!pending_.take_fresh(from, m.request_id, now)) co_return;
  note_answered(m.request_id);
  if (leader() != from) co_return;
  if (coordinator_->role() != R::Follower) co_return;

  std::optional<Asked> asked;
  {
    wire::MutexLock lock(view_mu_);
    const auto it = std::find_if(asked_at_.begin(), asked_at_.end(),
                                 [&](const Asked& a) { return a.request_id == m.request_id; });
    if (it != asked_at_.end()) {
      asked = *it;
      asked_at_.erase(it);
    }
  }
  const uint64_t next_at_ask = asked ? asked->end : std::numeric_limits<uint64_t>::max();
  if (!co_await reconcile(from, m, next_at_ask, asked && asked->checked)) co_return;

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
  std::optional<SyncRequest> request = request_to(from, end);
  if (!request) co_return false;
  if (request->checked) {
    // The digest of this log once the batch is applied: what it holds up to the batch, and the
    // batch's own events.
    request->digest_from = digest_from(m.start_seq);
    request->digest = file_->range_digest(request->digest_from, m.start_seq);
    for (const SyncEntry& e : m.entries) {
      if (e.seq >= request->digest_from) request->digest += digest_term_of(e.seq, e.payload.span());
    }
  }
  co_await send_request(from, now, true, *request, end);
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
  if (moved->events.empty()) return true;
  stats_->add(ReplicationStats::SuffixesSetAside);
  stats_->add(ReplicationStats::EventsSetAside, moved->events.size());
  SetAsideRecord record{first, end, from_leader, clock_->now(), std::move(moved->path), {}};
  if (!file_->disk()) {
    for (auto& e : moved->events) record.events.push_back({e.seq, std::move(e.payload)});
  }
  wire::MutexLock lock(log_mu_);
  if (set_aside_log_.size() >= kSetAsideLogLimit) set_aside_log_.pop_front();
  set_aside_log_.push_back(std::move(record));
  return true;
}

asio::awaitable<bool> ReplicationRuntime::reconcile(uint64_t from, SyncResponse& m, uint64_t next_at_ask,
                                                    bool checked) {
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
    if (checked) agreed_leader_ = from;
    probe_since_.reset();
    diverged_streak_ = 0;
  }
  co_return true;
}

asio::awaitable<void> ReplicationRuntime::on_refusal(uint64_t from, SyncRefusal m) {
  if (m.channel != channel_) co_return;
  if (leader() != from) co_return;
  // The reasons past 4 answer only a checked request; to a plain one they are malformed.
  const bool checked = asked_checked(m.request_id);
  if (static_cast<uint8_t>(m.reason) > kPlainRefusalReasonLimit && !checked) co_return;
  const MonoTime now = clock_->now();
  if (!pending_.take_fresh(from, m.request_id, now)) co_return;
  note_answered(m.request_id);
  switch (m.reason) {
    case RefusalReason::Throttled:
      break;  // the next tick asks again
    case RefusalReason::ChannelMismatch:
      (void)co_await coordinator_->step(R::Stopped, role_event::kShutdown);
      break;
    case RefusalReason::NotLeader:
      forget_leader();
      break;
    case RefusalReason::OutOfRange: {
      const uint64_t target = m.first_retained != 0 ? m.first_retained : wire::saturating_add(m.since_seq, 1);
      if (!checked || target > probes_.next_seq()) {
        skip_forward(target);
        break;
      }
      // Within this log: where the leader's unbroken run starts, to compare from. Asked again at
      // once when that moved the comparison on (a floor only rises, so this ends).
      bool raised = false;
      {
        wire::MutexLock lock(view_mu_);
        raised = target > compare_floor_;
        compare_floor_ = std::max(compare_floor_, target);
      }
      if (raised) co_await ask(from, now, true);
      break;
    }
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
