// The replication task: its loop, its tick and the election.

#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <random>
#include <tuple>

namespace qel::redex {
namespace {

using R = ReplicationRole;

// Microseconds of `d`, saturating at 2^64 − 2 (the maximum stands for "no measurement").
uint64_t lag_micros(Nanos d) {
  // The maximum value is kept for "no measurement", so real lags stop one below it. A negative or
  // zero duration gives 0, and 2.5 ms gives 2500.
  constexpr uint64_t kCeiling = std::numeric_limits<uint64_t>::max() - 1;
  if (d <= Nanos::zero()) return 0;
  const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return std::min(us, kCeiling);
}

// A non-Pinned placement has no members. The runtime then sends no heartbeats, and elect finds no
// candidates and makes no step.
std::vector<uint64_t> members_of(const ReplicationConfig& config) {
  if (config.placement.kind != PlacementStrategy::Kind::Pinned) return {};
  return config.placement.pinned;
}

// A temporary PeerView supplies its silence limit for the given heartbeat period, so the
// constructor can use it before view_ is set up.
Nanos three_periods(uint64_t heartbeat_ms) {
  PeerView view;
  view.heartbeat_ms = heartbeat_ms;
  return view.silence_limit();
}

// The members other than `own`, each once, in member order.
std::vector<uint64_t> distinct_others(const std::vector<uint64_t>& members, uint64_t own) {
  std::vector<uint64_t> out;
  // Keeps first appearances in order: members [4, 2, 4, 9] with own id 2 give [4, 9].
  for (const uint64_t m : members) {
    if (m != own && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// An explicit clock comes first, then the current runtime's clock, then the system clock.
const Clock& clock_or_runtime(const Clock* clock) {
  if (clock) return *clock;
  if (auto* rt = runtime::Runtime::try_current()) return rt->clock();
  return Clock::system();
}

}  // namespace

std::optional<uint64_t> random_request_id() {
  std::array<uint8_t, 8> bytes{};
  if (wire::random_bytes(bytes)) {
    uint64_t v = 0;
    // The eight random bytes are assembled least-significant first.
    for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
  }
  try {
    std::random_device device;
    // The fallback joins two random_device draws, the first shifted into the high half.
    return (static_cast<uint64_t>(device()) << 32) | device();
  } catch (...) {
    // An empty id makes send_request return without sending anything.
    return std::nullopt;
  }
}

uint64_t batch_cost(const SyncResponse& batch) {
  // The cost is a fixed base plus, per entry, kSyncEntryOverhead and the payload size. Two entries
  // of 100 and 20 bytes cost 47 + 2 × kSyncEntryOverhead + 120.
  uint64_t cost = 47;
  for (const SyncEntry& e : batch.entries) cost += kSyncEntryOverhead + e.payload.size();
  return cost;
}

// startup_grace_ is never shorter than the silence limit for the configured heartbeat. For
// example, a requested grace of 1 s with a 3 s limit becomes 3 s, and no request at all gives the
// limit.
ReplicationRuntime::ReplicationRuntime(ReplicationRuntimeOptions o)
    : channel_(o.channel),
      own_id_(o.own_id),
      members_(members_of(o.config)),
      catchup_class_(o.config.catchup_class),
      background_fraction_(o.config.background_fraction),
      heartbeat_ms_(o.config.heartbeat_ms),
      startup_grace_(std::max(o.startup_grace.value_or(Nanos::zero()), three_periods(o.config.heartbeat_ms))),
      plain_only_(o.plain_only),
      heartbeat_peers_(distinct_others(members_, own_id_)),
      file_(std::move(o.file)),
      coordinator_(std::move(o.coordinator)),
      transport_(std::move(o.transport)),
      stats_(o.stats ? std::move(o.stats) : std::make_shared<ReplicationStats>()),
      clock_(&clock_or_runtime(o.clock)),
      probes_(std::move(o.probes)),
      apply_(std::move(o.apply)),
      bucket_(TokenBucket::create(o.config.replication_budget_fraction, clock_->now())) {
  view_.heartbeat_ms = heartbeat_ms_;
  if (file_) file_->mark_replicated();
  // Each probe left unset gets a default. The defaults read the log file, the clock's wall time, a
  // fixed round-trip time, random ids, and a checked form for every leader.
  if (!probes_.next_seq) probes_.next_seq = [file = file_] { return file->next_seq(); };
  if (!probes_.wall_clock_ms) probes_.wall_clock_ms = [clock = clock_] { return unix_nanos(clock->wall()) / 1'000'000; };
  if (!probes_.peer_rtt) {
    // With this default every peer's latency is unknown, which elect treats as the maximum. A node
    // whose log ties the longest therefore wins at latency zero.
    probes_.peer_rtt = [own = own_id_](uint64_t peer) -> std::optional<Nanos> {
      if (peer == own) return Nanos::zero();
      return std::nullopt;
    };
  }
  if (!probes_.request_id) probes_.request_id = random_request_id;
  if (!probes_.speaks_checked) probes_.speaks_checked = [](uint64_t) { return std::optional<bool>(true); };
}

// Each member other than this node must have been seen at or after since; a member never seen
// fails. With no other members the result is true.
bool ReplicationRuntime::heard_every_member_locked(MonoTime since) const {
  for (const uint64_t m : members_) {
    if (m == own_id_) continue;
    const auto it = view_.entries.find(m);
    if (it == view_.entries.end() || !it->second.last_seen || *it->second.last_seen < since) return false;
  }
  return true;
}

bool ReplicationRuntime::is_member(uint64_t id) const {
  return std::find(members_.begin(), members_.end(), id) != members_.end();
}

// Clears everything learned about agreement with the followed leader, so a new leader is checked
// from scratch.
void ReplicationRuntime::reset_agreement_locked() {
  agreed_leader_.reset();
  probe_since_.reset();
  diverged_streak_ = 0;
  compare_floor_ = 0;
}

void ReplicationRuntime::set_leader(std::optional<uint64_t> leader) {
  wire::MutexLock lock(view_mu_);
  // Setting the same leader again keeps the agreement already reached.
  if (view_.leader != leader) reset_agreement_locked();
  view_.leader = leader;
}

std::optional<uint64_t> ReplicationRuntime::agreed_leader() const {
  wire::MutexLock lock(view_mu_);
  return agreed_leader_;
}

std::vector<SetAsideRecord> ReplicationRuntime::set_aside_log() const {
  wire::MutexLock lock(log_mu_);
  return {set_aside_log_.begin(), set_aside_log_.end()};
}

std::vector<TooLargeRecord> ReplicationRuntime::too_large_log() const {
  wire::MutexLock lock(log_mu_);
  return {too_large_log_.begin(), too_large_log_.end()};
}

std::optional<std::string> ReplicationRuntime::stop_reason() const {
  wire::MutexLock lock(log_mu_);
  return stop_reason_;
}

std::optional<uint64_t> ReplicationRuntime::leader() const {
  wire::MutexLock lock(view_mu_);
  return view_.leader;
}

void ReplicationRuntime::forget_leader() {
  std::optional<uint64_t> old;
  {
    wire::MutexLock lock(view_mu_);
    old = view_.leader;
    view_.leader.reset();
    unanswered_ask_.reset();
    reset_agreement_locked();
  }
  // The leader's pending requests are dropped only after view_mu_ is released.
  if (old) pending_.forget_peer(*old);
}

void ReplicationRuntime::note_response_progress(uint64_t from) {
  const MonoTime now = clock_->now();
  wire::MutexLock lock(view_mu_);
  // Only the latest sender and time are kept, replacing any earlier pair.
  response_progress_.emplace(from, now);
}

void ReplicationRuntime::note_answered(uint64_t request_id) {
  wire::MutexLock lock(view_mu_);
  // Only an answer to the outstanding ask clears it. A late answer to an older id leaves the
  // current ask marked unanswered.
  if (unanswered_ask_ && unanswered_ask_->request_id == request_id) unanswered_ask_.reset();
}

void ReplicationRuntime::note_heard(uint64_t from) {
  const MonoTime now = clock_->now();
  wire::MutexLock lock(view_mu_);
  const auto it = view_.entries.find(from);
  // Senders with no view entry are ignored. last_seen never moves back, even if the clock reads
  // earlier.
  if (it != view_.entries.end()) it->second.last_seen = std::max(it->second.last_seen.value_or(now), now);
}

PeerView ReplicationRuntime::peer_view() const {
  wire::MutexLock lock(view_mu_);
  return view_;
}

TokenBucket ReplicationRuntime::bucket() const {
  wire::MutexLock lock(bucket_mu_);
  return bucket_;
}

void ReplicationRuntime::set_bucket(TokenBucket bucket) {
  wire::MutexLock lock(bucket_mu_);
  bucket_ = bucket;
}

// One heartbeat period of work. It prunes the backoff, advertises the causal position and plans
// under the view's lock. Then, with no lock held, it sends heartbeats, makes at most one ask, and
// on a lost leader becomes Candidate.
asio::awaitable<void> ReplicationRuntime::tick() {
  const MonoTime now = clock_->now();
  backoff_.prune(now);
  const uint64_t next = probes_.next_seq();
  advertise_position(next);
  const uint64_t wall = probes_.wall_clock_ms();
  // The form the leader is asked in, chosen outside the view's lock (the probe takes the node's
  // locks).
  std::optional<bool> checked;
  // Only a follower with a known leader picks a request form. Otherwise checked stays empty and
  // plan_tick plans no ask.
  if (const auto followed = leader(); followed && coordinator_->role() == R::Follower) {
    checked = checked_with(*followed);
  }
  const TickPlan plan = plan_tick(now, next, checked);
  for (const uint64_t peer : plan.heartbeat_to) {
    Heartbeat beat{channel_, next, wall, static_cast<uint8_t>(plan.role)};
    (void)co_await transport_->send_heartbeat(peer, beat);
  }
  if (plan.ask) co_await ask(*plan.ask, now, false);
  if (plan.lost_leader) {
    const StepResult r = co_await coordinator_->step(R::Candidate, role_event::kLeaderLost);
    // The election runs only when the step really moved this node to Candidate. A refusal, for
    // example because the role changed meanwhile, skips it.
    if (r.kind == StepResult::Kind::Transitioned) co_await elect();
  }
}

void ReplicationRuntime::advertise_position(uint64_t next) {
  uint64_t advertised = next;
  // As leader, own next 100 with peers at 80 and 95 advertises 95. With no peer entries it
  // advertises 100. raise_causal_position then keeps the higher of this and the current value.
  if (coordinator_->role() == R::Leader) {
    // As leader, no further than the furthest member has come.
    wire::MutexLock lock(view_mu_);
    std::optional<uint64_t> highest;
    for (const auto& [id, entry] : view_.entries) {
      if (id != own_id_) highest = std::max(highest.value_or(0), entry.next_seq);
    }
    if (highest) advertised = std::min(next, *highest);
  }
  coordinator_->raise_causal_position(advertised);
}

ReplicationRuntime::TickPlan ReplicationRuntime::plan_tick(MonoTime now, uint64_t next, std::optional<bool> checked) {
  TickPlan plan;
  wire::MutexLock lock(view_mu_);
  plan.role = coordinator_->role();
  // joined_at_ marks the first tick seen as Follower since the last tick seen as Stopped.
  // plan_follower_locked relies on it being set before it runs.
  if (plan.role == R::Stopped) joined_at_.reset();
  if (plan.role == R::Follower && !joined_at_) joined_at_ = now;
  // Only leaders and followers send heartbeats; a candidate or a stopped node sends none.
  if (plan.role == R::Leader || plan.role == R::Follower) plan.heartbeat_to = heartbeat_peers_;
  if (plan.role == R::Follower) plan_follower_locked(plan, now, next, checked);
  if (plan.role == R::Leader) measure_leader_lag_locked(now);
  return plan;
}

void ReplicationRuntime::plan_follower_locked(TickPlan& plan, MonoTime now, uint64_t next,
                                              std::optional<bool> checked) {
  const auto it = view_.leader ? view_.entries.find(*view_.leader) : view_.entries.end();
  // A live leader is the only case in which an ask is planned.
  if (it != view_.entries.end() && view_.live(it->second, now)) {
    // Behind, or not yet known to agree with a leader that checks (a check costs one empty batch).
    // Nothing while the leader's form is not known.
    const bool unsure = checked == true && (agreed_leader_ != view_.leader || probe_since_.has_value());
    // An ask made at once after a batch within the last period is still being answered, and so is
    // one whose response is still coming in. An ask the leader has not begun to answer is given as
    // long as the leader itself before it is made again: asking again would only have the leader
    // read and send the whole batch once more, and a slow leader slower still.
    const auto period = std::chrono::milliseconds(heartbeat_ms_);
    const bool asking = (last_immediate_ask_ && now - *last_immediate_ask_ < period) ||
                        (response_progress_ && response_progress_->first == *view_.leader &&
                         now - response_progress_->second < period) ||
                        (unanswered_ask_ && unanswered_ask_->leader == *view_.leader &&
                         now - unanswered_ask_->at < view_.silence_limit());
    // An ask needs every one of these: the leader is another node and has been seen, this node is
    // behind or unsure, no ask is in flight, and the leader's form is known. A leader at 120 with
    // own next 100 is asked; an equal one is asked only when unsure.
    if (*view_.leader != own_id_ && it->second.last_seen && (it->second.next_seq > next || unsure) && !asking &&
        checked.has_value()) {
      plan.ask = *view_.leader;
    }
  } else if (view_.leader) {
    plan.lost_leader = true;  // silent for three periods
  } else {
    // Following nobody: wait three periods for a leader's heartbeat before standing. A member that
    // has just joined waits longer, until it has heard every other member or its start-up grace is
    // over: its sessions may not carry anything yet, and a leader it cannot hear is still a leader.
    if (!leaderless_since_) leaderless_since_ = now;
    // For example, with a 3 s silence limit and a 10 s grace, a member that joined and lost its
    // leader at t = 0 stands at 3 s if it has heard every member since joining. Otherwise it
    // stands at 10 s.
    plan.lost_leader = now - *leaderless_since_ >= view_.silence_limit() &&
                       (now - *joined_at_ >= startup_grace_ || heard_every_member_locked(*joined_at_));
  }
  // Any set leader restarts the leaderless wait. After an election forgets the leader, the wait
  // starts again from the next tick.
  if (view_.leader) leaderless_since_.reset();
  if (it != view_.entries.end() && it->second.last_seen) {
    // Follower lag is the time since the followed leader's last heartbeat.
    stats_->set(ReplicationStats::FollowerLagUs, lag_micros(now - *it->second.last_seen));
  }
}

// The longest time since any peer was last seen. Peers never seen are skipped, and if none has
// been seen the stat keeps its old value.
void ReplicationRuntime::measure_leader_lag_locked(MonoTime now) {
  std::optional<uint64_t> longest;
  for (const uint64_t m : heartbeat_peers_) {
    const auto it = view_.entries.find(m);
    if (it == view_.entries.end() || !it->second.last_seen) continue;
    longest = std::max(longest.value_or(0), lag_micros(now - *it->second.last_seen));
  }
  if (longest) stats_->set(ReplicationStats::LeaderLagUs, *longest);
}

std::optional<bool> ReplicationRuntime::checked_with(uint64_t leader) {
  // A plain_only runtime always asks in the plain form and never consults the probe.
  if (plain_only_) return false;
  const std::optional<bool> said = probes_.speaks_checked(leader);
  wire::MutexLock lock(view_mu_);
  if (said) {
    checked_peers_[leader] = *said;
    return said;
  }
  // An announcement that has lapsed leaves what it said; with none known yet, nothing.
  const auto it = checked_peers_.find(leader);
  if (it == checked_peers_.end()) return std::nullopt;
  return it->second;
}

bool ReplicationRuntime::asked_checked(uint64_t request_id) const {
  wire::MutexLock lock(view_mu_);
  // asked_at_ holds only the 16 latest asks, so an older or unknown id reports false.
  const auto it = std::find_if(asked_at_.begin(), asked_at_.end(),
                               [&](const Asked& a) { return a.request_id == request_id; });
  return it != asked_at_.end() && it->checked;
}

uint64_t ReplicationRuntime::digest_from(uint64_t since) const {
  uint64_t floor;
  {
    wire::MutexLock lock(view_mu_);
    floor = compare_floor_;
  }
  // The digest starts at the later of the log's first event and compare_floor_, but never past
  // since. First 50, floor 70, since 60 gives 60, an empty range.
  return std::min(std::max(file_->first_seq(), floor), since);
}

std::optional<SyncRequest> ReplicationRuntime::request_to(uint64_t leader, uint64_t since) {
  const std::optional<bool> checked = checked_with(leader);
  if (!checked) return std::nullopt;
  // A plain answer is one message: the plain form asks no more than that carries.
  const uint32_t budget =
      *checked ? kCatchupMaxBytes : std::min(kCatchupMaxBytes, one_message_budget(transport_->max_frame_bytes()));
  // request_id stays 0 until send_request fills it, and the digest fields stay 0 until ask fills
  // them for a checked request.
  return SyncRequest{channel_, since, 0, budget, catchup_class_, *checked};
}

asio::awaitable<void> ReplicationRuntime::ask(uint64_t leader, MonoTime now, bool immediate) {
  // A leader under backoff is not asked at all until the backoff lapses.
  if (backoff_.blocked(leader, now)) co_return;
  const uint64_t next = probes_.next_seq();
  uint64_t since = next;
  {
    wire::MutexLock lock(view_mu_);
    // A pending probe can move the request back from the log's end to re-examine earlier events.
    if (probe_since_) since = std::min(*probe_since_, next);
  }
  std::optional<SyncRequest> request = request_to(leader, since);
  if (!request) co_return;
  if (request->checked) {
    request->digest_from = digest_from(since);
    // The digest covers this node's events in [digest_from, since), the range the leader compares
    // against its own.
    request->digest = file_->range_digest(request->digest_from, since);
  }
  co_await send_request(leader, now, immediate, *request, next);
}

asio::awaitable<void> ReplicationRuntime::send_request(uint64_t leader, MonoTime now, bool immediate,
                                                       SyncRequest request, uint64_t end_at_answer) {
  const auto id = probes_.request_id();
  // With no id available, nothing is recorded or sent.
  if (!id) co_return;
  request.request_id = *id;
  {
    wire::MutexLock lock(view_mu_);
    if (immediate) last_immediate_ask_ = now;
    unanswered_ask_ = Unanswered{leader, *id, now};
    // The list is capped at 16, dropping the oldest, which bounds what asked_checked can find.
    if (asked_at_.size() >= 16) asked_at_.erase(asked_at_.begin());
    asked_at_.push_back({*id, end_at_answer, request.checked});
  }
  // The transport's send result is ignored. The ask stays recorded as unanswered until an answer
  // or the silence limit.
  pending_.insert(leader, *id, now);
  (void)co_await transport_->send_sync_request(leader, request);
}

asio::awaitable<void> ReplicationRuntime::elect() {
  const MonoTime now = clock_->now();
  // (log length, latency, id): the longest log first, then the nearest, then the lowest id.
  struct Candidate {
    uint64_t next_seq;
    Nanos latency;
    uint64_t id;
  };
  std::vector<Candidate> candidates;
  const uint64_t own_next = probes_.next_seq();
  {
    wire::MutexLock lock(view_mu_);
    for (const uint64_t m : members_) {
      if (m == own_id_) {
        candidates.push_back({own_next, Nanos::zero(), m});
        continue;
      }
      const auto it = view_.entries.find(m);
      if (it == view_.entries.end() || !view_.live(it->second, now)) continue;
      candidates.push_back({it->second.next_seq, Nanos::max(), m});
    }
  }
  // Latencies are read outside the view's lock: the probe takes the node's own locks.
  for (auto& c : candidates) {
    if (c.id != own_id_) c.latency = probes_.peer_rtt(c.id).value_or(Nanos::max());
  }
  if (candidates.empty()) co_return;
  // min_element's comparator puts the longer log first, then the lower latency, then the lower id.
  // Candidates (next 10, latency 0, id 5) and (next 12, unknown latency, id 3) pick id 3.
  const auto winner = *std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tuple(b.next_seq, a.latency, a.id) < std::tuple(a.next_seq, b.latency, b.id);
  });
  if (winner.id == own_id_) {
    (void)co_await coordinator_->step(R::Leader, role_event::kElected);
  } else {
    (void)co_await coordinator_->step(R::Follower, role_event::kOtherElected);
  }
  // The old leader is forgotten whatever either step returned, so the next heartbeats set the view
  // afresh.
  forget_leader();
}

asio::awaitable<void> run_replication_runtime(std::shared_ptr<ReplicationRuntime> rt,
                                              runtime::mpsc::Receiver<ReplicationCommand> queue_a,
                                              runtime::mpsc::Receiver<ReplicationCommand> queue_b) {
  // Ticks are one heartbeat period apart, and missed ticks are skipped, not run in a burst.
  runtime::Interval ticks(std::chrono::milliseconds(rt->heartbeat_ms()), runtime::MissedTick::Skip);
  co_await ticks.tick();  // the first tick is immediate and does no work
  for (;;) {
    // Index 0 is queue_b, 1 the tick, and 2 queue_a.
    auto ready = co_await runtime::select_biased(queue_b.recv(), ticks.tick(), queue_a.recv());
    if (ready.index() == 1) {
      co_await rt->tick();
      continue;
    }
    std::optional<ReplicationCommand> command =
        ready.index() == 0 ? std::move(std::get<0>(ready)) : std::move(std::get<2>(ready));
    // A closed queue or a ShutdownCommand ends the loop. The coordinator is then stepped to
    // Stopped with kShutdown, which is a no-op if it is already Stopped.
    if (!command || std::holds_alternative<ShutdownCommand>(command->message)) break;
    co_await rt->handle(std::move(*command));
  }
  (void)co_await rt->coordinator()->step(R::Stopped, role_event::kShutdown);
}

}  // namespace qel::redex
