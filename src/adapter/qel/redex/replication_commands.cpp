// What the replication task does with one received message: the leader serves requests from its
// file under the token bucket, followers apply batches, refusals steer the follower, heartbeats
// feed the peer view and resolve two leaders.

#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/saturating.hpp"

#include <limits>
#include <variant>

namespace qel::redex {
namespace {

using R = ReplicationRole;

// A response's bytes before its entries.
constexpr std::size_t kResponseHeadBytes = 63;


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
  {
    std::lock_guard lock(view_mu_);
    view_.entries[from] = PeerViewEntry{clock_->now(), m.next_seq, m.role};
    // A follower that follows nobody follows the member that says it leads.
    if (says_leader && !view_.leader && coordinator_->role() == R::Follower) view_.leader = from;
  }
  if (!says_leader || coordinator_->role() != R::Leader || from == own_id_) co_return;

  const uint64_t ours = probes_.next_seq();
  if (ours > m.next_seq) co_return;
  if (ours == m.next_seq && own_id_ < from) co_return;
  const StepResult r = co_await coordinator_->step(R::Follower, role_event::kSteppedDown);
  if (r.kind == StepResult::Kind::Transitioned) set_leader(from);
}

asio::awaitable<void> ReplicationRuntime::refuse(uint64_t to, const SyncRequest& request, RefusalReason reason) {
  // Built as a named value: an aggregate temporary inside a co_await expression is not safe with
  // every compiler this builds with.
  SyncRefusal refusal{{}, channel_, request.since_seq, 0, request.request_id, reason};
  (void)co_await transport_->send_sync_refusal(to, std::move(refusal));
}

asio::awaitable<void> ReplicationRuntime::on_request(uint64_t from, SyncRequest m) {
  if (m.channel != channel_) co_return;
  if (coordinator_->role() != R::Leader) {
    co_await refuse(from, m, RefusalReason::NotLeader);
    co_return;
  }
  // The batch must fit one frame of the transport: the budget counts each entry's 12-byte head,
  // the frame adds its own 63.
  const std::size_t frame = transport_->max_frame_bytes();
  if (frame < std::numeric_limits<uint32_t>::max()) {
    const auto fits = static_cast<uint32_t>(frame > kResponseHeadBytes ? frame - kResponseHeadBytes : 1);
    if (m.max_bytes == 0 || m.max_bytes > fits) m.max_bytes = fits;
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
    std::lock_guard lock(bucket_mu_);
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
    std::lock_guard lock(bucket_mu_);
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

  const uint64_t before = probes_.next_seq();
  const SyncResponse copy = m;  // shares the payloads, for a second attempt after a gap
  const ApplyOutcome outcome = co_await apply_sync_response_async(file_, channel_, std::move(m), apply_);
  switch (outcome.kind) {
    case ApplyOutcome::Kind::Applied: {
      coordinator_->raise_causal_position(outcome.next_seq);
      if (outcome.next_seq > before) {
        backoff_.clear(from);
        break;
      }
      bool behind = false;
      {
        std::lock_guard lock(view_mu_);
        const auto it = view_.entries.find(from);
        behind = it != view_.entries.end() && view_.live(it->second, now) && it->second.next_seq > outcome.next_seq;
      }
      if (behind) backoff_.record_failure(from, now);
      break;
    }
    case ApplyOutcome::Kind::Gap: {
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
    case RefusalReason::Corrupt:
      // The leader's copy of the next event is damaged: asking again at once would only repeat
      // the refusal. Back off from this leader until its copy is repaired or another one leads.
      backoff_.record_failure(from, now);
      break;
  }
}

}  // namespace qel::redex
