#pragma once
// The replication runtime of one channel: a task that keeps the node's role for the channel
// (through its coordinator), heartbeats the other members each period, asks the leader for what
// it lacks, elects a leader when the old one falls silent, and handles every received message.
//
// Protocol: one leader among the pinned members; every leader or follower heartbeats every other
// member each tick; a follower whose leader is live and ahead asks it for a batch from its own end
// (at most 262,144 bytes, in its catch-up class); a follower that has not heard its leader for
// three periods becomes Candidate and elects the live member with the lowest latency (itself at
// zero, when a member), ties by node id. Two leaders resolve by heartbeats: the one behind steps
// down, at equal ends the higher id. A follower learns its leader from the heartbeat of a member
// that says it leads (when it follows nobody) and from the leader it stepped down for.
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
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace qel::redex {

// The batch a follower asks for.
inline constexpr uint32_t kCatchupMaxBytes = 262'144;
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
  ReplicationProbes probes;      // empty members take the defaults (file, clock, no RTT, OS random)
  ApplyFn apply;                 // empty: the file's own apply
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

  const wire::ChannelId& channel() const noexcept { return channel_; }
  uint64_t own_id() const noexcept { return own_id_; }
  const std::vector<uint64_t>& members() const noexcept { return members_; }
  const std::shared_ptr<ReplicationCoordinator>& coordinator() const noexcept { return coordinator_; }
  const std::shared_ptr<ReplicationStats>& stats() const noexcept { return stats_; }
  const std::shared_ptr<RedexFile>& file() const noexcept { return file_; }
  uint64_t heartbeat_ms() const noexcept { return heartbeat_ms_; }
  const Clock& clock() const noexcept { return *clock_; }

  // The runtime's state, for callers and tests.
  PeerView peer_view() const;
  PeerBackoff& backoff() noexcept { return backoff_; }
  PendingRequests& pending() noexcept { return pending_; }
  TokenBucket bucket() const;
  void set_bucket(TokenBucket bucket);

 private:
  bool is_member(uint64_t id) const;
  asio::awaitable<void> elect();
  asio::awaitable<void> on_heartbeat(uint64_t from, Heartbeat m);
  asio::awaitable<void> on_request(uint64_t from, SyncRequest m);
  asio::awaitable<void> on_response(uint64_t from, SyncResponse m);
  asio::awaitable<void> on_refusal(uint64_t from, SyncRefusal m);
  asio::awaitable<void> refuse(uint64_t to, const SyncRequest& request, RefusalReason reason);
  // The file moved forward over events it cannot get: counted, failures dropped.
  void skip_forward(uint64_t target);

  const wire::ChannelId channel_;
  const uint64_t own_id_;
  const std::vector<uint64_t> members_;
  const uint8_t catchup_class_;
  const float background_fraction_;
  const uint64_t heartbeat_ms_;
  const std::shared_ptr<RedexFile> file_;
  const std::shared_ptr<ReplicationCoordinator> coordinator_;
  const std::shared_ptr<ReplicationTransport> transport_;
  const std::shared_ptr<ReplicationStats> stats_;
  const Clock* const clock_;
  ReplicationProbes probes_;
  const ApplyFn apply_;

  mutable std::mutex view_mu_;
  PeerView view_ QEL_GUARDED_BY(view_mu_);
  PeerBackoff backoff_;
  mutable std::mutex bucket_mu_;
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
