/*
 * Keeps the node's per-peer migration send queues. `send_all_to` appends messages to a peer's
 * deque under the state mutex, within one byte limit across all peers, and starts a detached
 * `send_queued` task when it created that queue. The task repeatedly takes up to 64 messages and
 * decides for each batch between the reliable migration stream and paced single datagrams. It ends
 * once `take` finds the queue empty and erases it. The state is held by a shared pointer, so
 * running tasks keep it alive after the outlet is gone. The counters are relaxed atomics read by
 * `counts`.
 */
#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/delivery/migration_sender.hpp"
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/mutex.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace qel::mesh {

namespace {

// Messages a sending task takes from its queue at a time.
constexpr std::size_t kTakenAtOnce = 64;

struct Queued {
  std::shared_ptr<wire::PeerSession> session;  // for the datagram form
  wire::PeerAddr to;
  std::vector<uint8_t> bytes;
};

}  // namespace

struct NodeMigrationOutlet::State {
  State(StreamSendContext c, uint64_t local, std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> tags, bool streams,
        std::size_t limit)
      : ctx(std::move(c)), local_node(local), peer_tags(std::move(tags)), use_streams(streams), queue_limit(limit) {}

  const StreamSendContext ctx;
  const uint64_t local_node;
  const std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags;
  const bool use_streams;
  const std::size_t queue_limit;

  mutable wire::Mutex mu;
  // A peer has a queue while its sending task runs.
  std::unordered_map<uint64_t, std::deque<Queued>> queues QEL_GUARDED_BY(mu);
  // The sum of message sizes across all peers' queues, compared against `queue_limit` on each
  // append.
  std::size_t queued_bytes QEL_GUARDED_BY(mu) = 0;

  std::atomic<uint64_t> streamed{0};
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> dropped{0};

  // The next messages for `node`, or none (its queue then gone) when nothing waits.
  std::vector<Queued> take(uint64_t node) {
    std::vector<Queued> out;
    wire::MutexLock lock(mu);
    auto it = queues.find(node);
    // The empty queue is erased under the same lock that `send_all_to` holds for `try_emplace`. A
    // later call therefore creates a new queue and starts a new task, and no message is ever left
    // in a queue without a running task.
    if (it == queues.end() || it->second.empty()) {
      if (it != queues.end()) queues.erase(it);
      return out;
    }
    std::deque<Queued>& q = it->second;
    // At most `kTakenAtOnce` per call: 150 waiting messages leave as 64, 64 and 22. The fourth
    // call finds the queue empty and ends the task.
    while (!q.empty() && out.size() < kTakenAtOnce) {
      queued_bytes -= q.front().bytes.size();
      out.push_back(std::move(q.front()));
      q.pop_front();
    }
    return out;
  }

  // Drops what waits for `node` (its task goes on to find the queue empty).
  void drop_queued(uint64_t node) {
    wire::MutexLock lock(mu);
    auto it = queues.find(node);
    if (it == queues.end()) return;
    for (const Queued& m : it->second) queued_bytes -= m.bytes.size();
    dropped.fetch_add(it->second.size(), std::memory_order_relaxed);
    // The queue is cleared but kept. Erasing it here would let `send_all_to` start a second task
    // while this node's task still runs.
    it->second.clear();
  }

  bool streams_to(uint64_t node) const {
    if (!use_streams) return false;
    // A null slot or an empty lookup means the peer is taken to announce nothing, so it gets
    // datagrams.
    const std::shared_ptr<const PeerTagLookup> tags = peer_tags ? peer_tags->load() : nullptr;
    return peer_takes_migration_streams(tags.get(), node);
  }
};

namespace {

using State = NodeMigrationOutlet::State;

enum class Sent : uint8_t { Yes, Stale, Failed };

// One message on the migration stream to `node`, opening the stream when `stream` holds none or
// holds it on another session than the message's. A message handed over for a session the peer
// has no longer (it started anew, or dialled again) is not sent: it belonged to what the two were
// doing then. Failed (the handle forgotten) when it could not leave.
asio::awaitable<Sent> send_streamed(const State& s, uint64_t node, std::optional<StreamHandle>& stream,
                                    const Queued& m) {
  const uint64_t stream_id = migration_stream_id(s.local_node, node);
  // A message handed over without a session gives 0, which accepts the stream on whatever session
  // it has.
  const uint64_t session = m.session ? m.session->session_id() : 0;
  const std::span<const uint8_t> event(m.bytes);
  // Two attempts: only a `SessionReplaced` failure earns one reopen and resend.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!stream || (session != 0 && stream->session_id != session)) {
      auto opened = open_stream(s.ctx, node, stream_id, migration_stream_config());
      if (!opened) co_return Sent::Failed;
      stream = *opened;
    }
    // A freshly opened stream on another session than the message's means the peer's session
    // changed, so the message is stale and is not sent.
    if (session != 0 && stream->session_id != session) co_return Sent::Stale;
    auto sent = co_await send_on_stream(s.ctx, *stream, wire::EventList(&event, 1), kMigrationStreamSendRetries);
    if (sent) co_return Sent::Yes;
    // The handle is forgotten so that the next attempt, or the next message, opens the stream
    // again.
    stream.reset();
    if (sent.error().kind != StreamSendError::Kind::SessionReplaced) co_return Sent::Failed;
  }
  co_return Sent::Failed;
}

// The one sending task of `node`'s queue.
asio::awaitable<void> send_queued(std::shared_ptr<State> s, uint64_t node) {
  // One stream handle lives for the whole task and is reused across batches until a send fails.
  std::optional<StreamHandle> stream;
  std::size_t burst = 0;  // datagram bytes sent since the last wait
  for (;;) {
    std::vector<Queued> next = s->take(node);
    if (next.empty()) co_return;
    // The form is chosen again for each batch, so a peer whose announcement arrives later gets the
    // stream from its next batch on.
    if (s->streams_to(node)) {
      for (std::size_t i = 0; i < next.size(); ++i) {
        const Sent sent = co_await send_streamed(*s, node, stream, next[i]);
        if (sent != Sent::Failed) {
          (sent == Sent::Yes ? s->streamed : s->dropped).fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // This message and the rest of the batch are counted: a failure at i = 10 of 64 adds 54.
        // `drop_queued` then counts what still waits, and the next `take` ends the task.
        s->dropped.fetch_add(next.size() - i, std::memory_order_relaxed);
        s->drop_queued(node);
        break;
      }
      continue;
    }
    for (Queued& m : next) {
      // The check comes before each send. With 8 KiB messages, the budget is 32 × 8192 = 262144
      // bytes, so the task sleeps before the 33rd message.
      if (burst >= kMigrationBurstBytes) {
        co_await runtime::sleep(kMigrationBurstGap);
        burst = 0;
      }
      burst += m.bytes.size();
      // Each datagram goes on the session and address it was handed over with. A failure is
      // counted as dropped and the remaining messages still go.
      auto sent = co_await send_migration_message(s->ctx.transport, std::move(m.session), std::move(m.to),
                                                  std::move(m.bytes));
      (sent ? s->datagrams : s->dropped).fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

bool peer_takes_migration_streams(const PeerTagLookup* tags, uint64_t node) {
  // A null lookup means no peer announces the tag.
  return tags && tags->announces(node, behavior::kMigrationStreamFeatureTag);
}

NodeMigrationOutlet::NodeMigrationOutlet(StreamSendContext ctx, uint64_t local_node,
                                         std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags,
                                         bool use_streams, std::size_t queue_limit)
    : state_(std::make_shared<State>(std::move(ctx), local_node, std::move(peer_tags), use_streams, queue_limit)) {}

void NodeMigrationOutlet::send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                               std::vector<uint8_t> message) {
  // No node id, so no queue: a temporary transport outlet spawns a detached sender, and nothing is
  // counted.
  TransportMigrationOutlet(state_->ctx.transport).send(std::move(session), to, std::move(message));
}

void NodeMigrationOutlet::send_all_to(uint64_t node, std::shared_ptr<wire::PeerSession> session,
                                      const wire::PeerAddr& to, std::vector<std::vector<uint8_t>> messages) {
  // An empty call creates no queue and starts no task.
  if (messages.empty()) return;
  bool start = false;
  {
    wire::MutexLock lock(state_->mu);
    std::deque<Queued>* queue = nullptr;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // The first message that would pass the limit drops itself and every later one of the call,
      // even smaller ones. With 127 MiB queued under a 128 MiB limit, messages of 2 MiB then 0.5
      // MiB are both dropped.
      if (state_->queued_bytes + messages[i].size() > state_->queue_limit) {
        state_->dropped.fetch_add(messages.size() - i, std::memory_order_relaxed);
        break;
      }
      // The queue is created only once a message fits, so a call dropped whole starts no task.
      if (!queue) {
        auto [it, made] = state_->queues.try_emplace(node);
        queue = &it->second;
        // `made` is true only when no queue existed, which by `take`'s erase means no task runs
        // for this node.
        start = made;
      }
      state_->queued_bytes += messages[i].size();
      queue->push_back(Queued{session, to, std::move(messages[i])});
    }
  }
  // The task is spawned after the lock is released, on the calling thread's runtime.
  if (start) runtime::spawn_detached(send_queued(state_, node));
}

MigrationOutletCounts NodeMigrationOutlet::counts() const {
  // Three independent relaxed loads, so the counts need not be from one instant.
  return MigrationOutletCounts{state_->streamed.load(std::memory_order_relaxed),
                               state_->datagrams.load(std::memory_order_relaxed),
                               state_->dropped.load(std::memory_order_relaxed)};
}

std::size_t NodeMigrationOutlet::queued_bytes() const {
  wire::MutexLock lock(state_->mu);
  return state_->queued_bytes;
}

}  // namespace qel::mesh
