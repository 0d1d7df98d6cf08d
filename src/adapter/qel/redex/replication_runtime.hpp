#pragma once
// The replication runtime of one channel: a task that keeps the node's role for the channel
// (through its coordinator), heartbeats the other members each period, asks the leader for what
// it lacks, elects a leader when the old one falls silent, and handles every received message.
//
// Protocol: one leader among the pinned members; every leader or follower heartbeats every other
// member each tick; a follower whose leader is live and ahead asks it for a batch from its own end
// (in its catch-up class: at most 262,144 bytes in the checked form, at most what one message
// carries in the plain form; not while the parts of a response from it are still coming in,
// within a period of each other, nor again for an ask the leader has not answered until three
// periods have passed since it), and while the leader is still ahead asks for the next batch as
// soon as one arrives, before applying it (so two requests are in flight: the leader reads and
// sends the next batch while this one is applied), or at once after an apply that brought it
// forward; a `TooLarge` refusal stops it (role Stopped, `stop_reason`), since the event
// can neither cross nor be skipped; a follower that has not heard its leader for three
// periods, or has followed nobody for three periods of its ticks, becomes Candidate — a member
// that has just joined (Stopped → Follower) and follows nobody only once it has also heard every
// other member since, or its start-up grace is over (`startup_grace`), so that after a restart
// it follows the leader it will hear rather than lead beside it — and elects, among itself (when
// a member) and the live members, the one with the longest log (the highest `next_seq` of its heartbeats), then the lowest latency
// (itself at zero), then the lowest node id. Two leaders resolve by heartbeats: the one behind
// steps down, at equal ends the higher id. A follower learns its leader from the heartbeat of a
// member that says it leads (when it follows nobody) and from the leader it stepped down for, and
// forgets it when that member's heartbeat says it no longer leads.
//
// One history per channel: the leader's log is the channel's. With a leader that announces the
// checked-replication tag, every request is checked: it carries the digest of the follower's events
// from its first (or from where the leader said its unbroken run starts) up to `since_seq`
// (prefix_digest.hpp), and the leader serves it only when its own events there give the same
// digest (else `Diverged`, with the sequence at or before which the logs differ). A follower that
// has not yet agreed with such a leader asks even when not behind. On `Diverged` it probes further
// back (1, 2, 4, ... events before the point named, never before its own first event), asking
// again at once; the first batch served then overlaps its log, and it compares the overlap event
// by event: from the first event that differs (or, when the leader has nothing there, from the
// leader's end) it moves its suffix aside (`RedexFile::set_aside_from`, counted in words 9 and 10
// and recorded in `set_aside_log`), then appends the leader's events. What is set aside is events a
// leader's group did not keep (even ones a majority held).
//
// The form rests on the leader's announcement, never on its silence: a plain request carries no
// digest, so a follower whose log differs would append the leader's events after its own, and a
// checked one is a message only a node that announces the tag reads. So while no announcement of
// its leader is known a follower asks nothing (it still heartbeats, and follows), however long that
// lasts; the first announcement decides the form, and what an announcement said holds after it
// lapses. (A leader answers a checked request from a follower whose announcement it lacks: only a
// node that announces the tag sends one.)
//
// With a leader whose announcement lacks the tag, or on a node that speaks only the plain forms
// (`plain_only`), the channel runs on the plain forms every node speaks: requests of type 32 from
// the follower's end, only while the leader is ahead, each asking at most what one message of the
// transport carries (`one_message_budget`), and only the refusals 1 to 4 are read; the logs are
// not compared. A leader answers each request in its own form. A plain request is served
// unchecked, within one message, and never refused with a reason above 4: when the first event due
// does not fit one message it is refused `Throttled` (counted in word 12), which a follower of the
// plain forms answers by asking again, never by skipping the event. A node that speaks only the
// plain forms asks every leader in them, ignores checked requests (and its service, response
// parts).
// Over the mesh one message is 8,104 bytes: a plain answer holds at most 8,041 bytes of entries
// (each with a 12-byte head), so an event over 8,029 bytes never reaches a follower of the plain
// forms, which stays at that event with everything before it. Nothing compares logs with such a
// member, so a fork with it, leading or following, is never found and lasts: events it took and
// acknowledged while it led can stay on it alone, set aside on no node.
//
// The task polls, in this fixed order: `queue_b` (the queue `Shutdown` arrives on), the tick, then
// `queue_a`. It ends on `Shutdown` or when a queue closes, moving the coordinator to Stopped. A
// channel that is not `Pinned` has no members: it sends nothing and drops every command.
//
// Thread-safety: the task and its command handler are the only users of the peer view, backoff,
// bucket and pending table; each sits behind its own short lock, never held across a wait (so
// tests and callers may read them). `set_leader` and `forget_leader` may be called from any thread.

#include "src/adapter/qel/redex/apply_sync_response_async.hpp"
#include "src/adapter/qel/redex/peer_backoff.hpp"
#include "src/adapter/qel/redex/peer_view.hpp"
#include "src/adapter/qel/redex/pending_requests.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/replication_config.hpp"
#include "src/adapter/qel/redex/replication_coordinator.hpp"
#include "src/adapter/qel/redex/replication_message.hpp"
#include "src/adapter/qel/redex/replication_stats.hpp"
#include "src/adapter/qel/redex/replication_transport.hpp"
#include "src/adapter/qel/redex/token_bucket.hpp"
#include "src/runtime/mpsc.hpp"
#include "wire/src/channel/channel_id.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace qel::redex {

// The batch a follower asks for in the checked form.
inline constexpr uint32_t kCatchupMaxBytes = 262'144;
// The largest response a follower joins from parts: one event at the per-entry ceiling with its
// heads (a batch never exceeds the budget otherwise).
inline constexpr std::size_t kMaxResponseBytes = kSyncHardCeiling + 75;
// The most set-aside records a runtime keeps (the oldest go first).
inline constexpr std::size_t kSetAsideLogLimit = 64;

// One suffix set aside (events a leader's group did not keep): [first, end) of this node's log,
// while following `leader`; `path` is the side file of a persistent file that keeps them (empty
// for a memory file, whose events are in `events`).
struct SetAsideRecord {
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t leader = 0;
  MonoTime at{};
  std::string path;
  std::vector<SyncEntry> events;  // memory files only
};
// One request the first event of which was too large to carry: its sequence and the leader.
struct TooLargeRecord {
  uint64_t seq = 0;
  uint64_t leader = 0;
  MonoTime at{};
};
// The bounds of the task's two queues.
inline constexpr std::size_t kQueueACapacity = 1024;
inline constexpr std::size_t kQueueBCapacity = 128;

struct ShutdownCommand {
  friend bool operator==(const ShutdownCommand&, const ShutdownCommand&) = default;
};

// One item of the task's queues: a received message with its sender, or `Shutdown`.
struct ReplicationCommand {
  uint64_t from = 0;  // the sender's node id as its mesh session established it
  std::variant<Heartbeat, SyncRequest, SyncResponse, SyncRefusal, ShutdownCommand> message;
};

// What the runtime reads of the node and the world.
struct ReplicationProbes {
  std::function<uint64_t()> next_seq;                         // the file's next sequence
  std::function<uint64_t()> wall_clock_ms;                    // 0 before the epoch
  std::function<std::optional<Nanos>(uint64_t peer)> peer_rtt;  // zero for the node itself
  // Eight random bytes for a request id; nothing when no source works (the request is skipped).
  std::function<std::optional<uint64_t>()> request_id;
  // Whether `peer` announces the checked-replication tag; nothing while no announcement of it is
  // known.
  std::function<std::optional<bool>(uint64_t peer)> speaks_checked;
};

struct ReplicationRuntimeOptions {
  wire::ChannelId channel;
  uint64_t own_id = 0;
  ReplicationConfig config;
  std::shared_ptr<RedexFile> file;
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::shared_ptr<ReplicationTransport> transport;
  std::shared_ptr<ReplicationStats> stats;
  const Clock* clock = nullptr;  // the runtime's clock when null
  ReplicationProbes probes;      // empty members take the defaults (file, clock, no RTT, OS random,
                                 // every peer speaking checked replication)
  ApplyFn apply;                 // empty: the file's own apply
  // How long a member that has just joined (Stopped → Follower) may wait to hear every other
  // member before it stands for election; never less than three periods, which is also the default.
  std::optional<Nanos> startup_grace;
  // This node speaks only the plain forms: it asks every leader in them and ignores checked
  // requests.
  bool plain_only = false;
};

class ReplicationRuntime {
 public:
  explicit ReplicationRuntime(ReplicationRuntimeOptions options);

  // One period's work (see the header comment); awaited sends one after the other.
  asio::awaitable<void> tick();
  // One received message (not `Shutdown`).
  asio::awaitable<void> handle(ReplicationCommand command);

  // The leader this node follows.
  void set_leader(std::optional<uint64_t> leader);
  std::optional<uint64_t> leader() const;
  // Clears the leader and the pending requests to it.
  void forget_leader();
  // A part of a response from `from` was just taken in: while they keep coming from the leader,
  // the tick does not ask again.
  void note_response_progress(uint64_t from);
  // Request `request_id` has had its answer (a response or a refusal).
  void note_answered(uint64_t request_id);
  // A message from member `from` just arrived (called as it arrives, before this runtime handles
  // it): a member already in the view is live from now on. What a member's log holds and its role
  // still come from its heartbeats.
  void note_heard(uint64_t from);

  const wire::ChannelId& channel() const noexcept { return channel_; }
  uint64_t own_id() const noexcept { return own_id_; }
  const std::vector<uint64_t>& members() const noexcept { return members_; }
  const std::shared_ptr<ReplicationCoordinator>& coordinator() const noexcept { return coordinator_; }
  const std::shared_ptr<ReplicationStats>& stats() const noexcept { return stats_; }
  const std::shared_ptr<RedexFile>& file() const noexcept { return file_; }
  uint64_t heartbeat_ms() const noexcept { return heartbeat_ms_; }
  const Clock& clock() const noexcept { return *clock_; }

  // The runtime's state, for callers and tests.
  // What this node moved aside on divergence, oldest first (at most 64 records), and the last
  // refusals for an event too large (at most 64).
  std::vector<SetAsideRecord> set_aside_log() const;
  std::vector<TooLargeRecord> too_large_log() const;
  // Why this node stopped replicating the channel on its own (an event too large to carry);
  // nothing while it has not.
  std::optional<std::string> stop_reason() const;
  // The member this node has agreed with since it began following it (nothing before the first
  // served batch, and after any change of leader).
  std::optional<uint64_t> agreed_leader() const;
  PeerView peer_view() const;
  PeerBackoff& backoff() noexcept { return backoff_; }
  PendingRequests& pending() noexcept { return pending_; }
  TokenBucket bucket() const;
  void set_bucket(TokenBucket bucket);

 private:
  bool is_member(uint64_t id) const;
  // One tick's decisions, taken under the view's lock and carried out after it.
  struct TickPlan {
    ReplicationRole role = ReplicationRole::Stopped;
    std::vector<uint64_t> heartbeat_to;  // while leading or following: every other member
    std::optional<uint64_t> ask;         // the leader to ask for a batch
    bool lost_leader = false;            // stand for election
  };
  // Raises the causal position to this node's end (as leader, to the furthest member's at most).
  void advertise_position(uint64_t next);
  // `checked`: the form the followed leader is asked in, nothing while that is not known.
  TickPlan plan_tick(MonoTime now, uint64_t next, std::optional<bool> checked);
  // A follower's part of the plan: whether to ask its leader, or to stand; its lag gauge.
  void plan_follower_locked(TickPlan& plan, MonoTime now, uint64_t next, std::optional<bool> checked)
      QEL_REQUIRES(view_mu_);
  // A leader's lag gauge: the longest silence among the members it has heard.
  void measure_leader_lag_locked(MonoTime now) QEL_REQUIRES(view_mu_);
  // Whether every other member's heartbeat was heard at or after `since`.
  bool heard_every_member_locked(MonoTime since) const QEL_REQUIRES(view_mu_);
  asio::awaitable<void> elect();
  asio::awaitable<void> on_heartbeat(uint64_t from, Heartbeat m);
  asio::awaitable<void> on_request(uint64_t from, SyncRequest m);
  asio::awaitable<void> on_response(uint64_t from, SyncResponse m);
  asio::awaitable<void> on_refusal(uint64_t from, SyncRefusal m);
  asio::awaitable<void> refuse(uint64_t to, const SyncRequest& request, RefusalReason reason,
                               uint64_t first_retained = 0, std::string text = {});
  // A plain request whose first event due does not fit one message: refused `Throttled`, counted.
  asio::awaitable<void> refuse_too_large_for_one_message(uint64_t to, const SyncRequest& request);
  // How to ask `leader`: checked (true) when its last known announcement carries the tag, plain
  // (false) when it does not or this node speaks only the plain forms, not at all (nothing) while
  // no announcement of it is known. Remembers each peer's last known answer.
  std::optional<bool> checked_with(uint64_t leader);
  // Whether the request `request_id` (one of the recent ones) was sent in the checked form.
  bool asked_checked(uint64_t request_id) const;
  // The request to `leader` from `since`, in the form it is asked in, with the budget of that form;
  // nothing while that form is not known.
  std::optional<SyncRequest> request_to(uint64_t leader, uint64_t since);
  // Sends a request to `leader` from the probe position (or the file's end), in the form chosen
  // for it (nothing while that is not known); `immediate` marks an ask outside the tick.
  asio::awaitable<void> ask(uint64_t leader, MonoTime now, bool immediate);
  // The range a checked request's digest covers up to `since`: from this node's first event, or
  // from where its leader said its unbroken run starts, whichever is later (never past `since`).
  uint64_t digest_from(uint64_t since) const;
  // Sends `request` (its id drawn here); `end_at_answer` is where this node's log is expected to
  // end when the answer arrives (what an overlap is compared at).
  asio::awaitable<void> send_request(uint64_t leader, MonoTime now, bool immediate, SyncRequest request,
                                     uint64_t end_at_answer);
  // Follower side, for a batch about to be applied at this node's end: when the leader holds more
  // past it, asks at once for what follows the batch (naming its last event), so that the leader
  // reads and sends the next batch while this one is applied. Whether it asked.
  asio::awaitable<bool> ask_ahead(uint64_t from, const SyncResponse& m, MonoTime now);
  // The leader's check of a checked request against its own log: the refusal to send (`Diverged`
  // with the sequence the logs differ at or before, or `OutOfRange` naming where the comparison
  // can start), or nothing when they agree as far as it can tell.
  std::optional<SyncRefusal> check_prefix(const SyncRequest& request) const;
  // Follower side: compares the part of `m` that overlaps this node's log, moves a conflicting
  // suffix aside, and leaves in `m` only what lies past the (new) end; a batch asked for in the
  // checked form makes `from` the agreed leader. False when the batch only confirmed a prefix and
  // this node asked for more.
  asio::awaitable<bool> reconcile(uint64_t from, SyncResponse& m, uint64_t next_at_ask, bool checked);
  // Under `view_mu_`: forgets what this node knew of its agreement with its leader.
  void reset_agreement_locked() QEL_REQUIRES(view_mu_);
  // Moves this node's events from `first` on aside while following `from_leader`; false (counted
  // as a failed apply) when the file refused.
  bool set_aside(uint64_t from_leader, uint64_t first);
  // The file moved forward over events it cannot get: counted, failures dropped.
  void skip_forward(uint64_t target);

  const wire::ChannelId channel_;
  const uint64_t own_id_;
  const std::vector<uint64_t> members_;
  const uint8_t catchup_class_;
  const float background_fraction_;
  const uint64_t heartbeat_ms_;
  const Nanos startup_grace_;
  const bool plain_only_;
  const std::vector<uint64_t> heartbeat_peers_;  // the members but this node, each once
  const std::shared_ptr<RedexFile> file_;
  const std::shared_ptr<ReplicationCoordinator> coordinator_;
  const std::shared_ptr<ReplicationTransport> transport_;
  const std::shared_ptr<ReplicationStats> stats_;
  const Clock* const clock_;
  ReplicationProbes probes_;
  const ApplyFn apply_;

  mutable wire::Mutex view_mu_;
  PeerView view_ QEL_GUARDED_BY(view_mu_);
  // Follower's agreement with its leader (see the header comment).
  std::optional<uint64_t> agreed_leader_ QEL_GUARDED_BY(view_mu_);
  std::optional<uint64_t> probe_since_ QEL_GUARDED_BY(view_mu_);
  uint32_t diverged_streak_ QEL_GUARDED_BY(view_mu_) = 0;
  // Where the leader said its unbroken run of events starts: a checked request's digest starts
  // there at the earliest.
  uint64_t compare_floor_ QEL_GUARDED_BY(view_mu_) = 0;
  // Each peer's last known answer to whether it speaks checked replication.
  std::map<uint64_t, bool> checked_peers_ QEL_GUARDED_BY(view_mu_);
  std::optional<MonoTime> last_immediate_ask_ QEL_GUARDED_BY(view_mu_);
  // The last part of a response taken in, and from whom.
  std::optional<std::pair<uint64_t, MonoTime>> response_progress_ QEL_GUARDED_BY(view_mu_);
  // The last ask not answered yet: to whom, its id, and when it left.
  struct Unanswered {
    uint64_t leader = 0;
    uint64_t request_id = 0;
    MonoTime at{};
  };
  std::optional<Unanswered> unanswered_ask_ QEL_GUARDED_BY(view_mu_);
  // Since when the follower's ticks have found no leader at all.
  std::optional<MonoTime> leaderless_since_ QEL_GUARDED_BY(view_mu_);
  // The first tick of this node's current participation (cleared while Stopped).
  std::optional<MonoTime> joined_at_ QEL_GUARDED_BY(view_mu_);
  // Each recent request (at most 16): its id, the file's end when it was sent, and its form.
  struct Asked {
    uint64_t request_id = 0;
    uint64_t end = 0;
    bool checked = false;
  };
  std::vector<Asked> asked_at_ QEL_GUARDED_BY(view_mu_);
  mutable wire::Mutex log_mu_;
  std::deque<SetAsideRecord> set_aside_log_ QEL_GUARDED_BY(log_mu_);
  std::deque<TooLargeRecord> too_large_log_ QEL_GUARDED_BY(log_mu_);
  std::optional<std::string> stop_reason_ QEL_GUARDED_BY(log_mu_);
  PeerBackoff backoff_;
  mutable wire::Mutex bucket_mu_;
  TokenBucket bucket_ QEL_GUARDED_BY(bucket_mu_);
  PendingRequests pending_;
};

// The task body: ticks and commands until `Shutdown` or a closed queue, then Stopped (event 8).
asio::awaitable<void> run_replication_runtime(std::shared_ptr<ReplicationRuntime> runtime,
                                              runtime::mpsc::Receiver<ReplicationCommand> queue_a,
                                              runtime::mpsc::Receiver<ReplicationCommand> queue_b);

// The cost a leader charges for a batch: 47 + Σ(12 + payload length).
uint64_t batch_cost(const SyncResponse& batch);

// Eight bytes from the operating system's random source, else from the C++ library's; nothing
// when both fail.
std::optional<uint64_t> random_request_id();

}  // namespace qel::redex
