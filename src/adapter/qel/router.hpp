#pragma once
// The router: per-stream packet queues drained fairly by one send task, which hands packets to the
// kernel in batches of up to 64 per destination with one sendmmsg call.
//
// Queues. Packets not tied to a weighted stream go into the local queue, always served first.
// Each stream that sends through the router has a `StreamQueue` with a weight (0 counts as 1).
// Service is weighted round robin over the round-robin list: in each round a stream may send
// quantum x weight packets; when every stream with packets has used its share, a new round resets
// the shares and serves from the cursor on. A stream queue that is empty and referenced only by
// the router (its stream let go of it) is removed by a clean-up that runs every 1024 dequeues.
//
// Sending. The router sends through the node's own transport socket (the descriptor of
// `Transport`), so receivers see the session's address as the source and no second socket exists.
// With batching on, each pass takes up to 64 packets, groups them by destination (groups in order
// of first appearance, packets in queue order) and sends each group, IPv4 or IPv6, with sendmmsg.
// Packets that cannot be sent are discarded and counted, never reported as sent: relay
// destinations in `unsent` (the router speaks UDP only) and packets the kernel refused in
// `failed`. With batching off each packet is one sendto. A loss-injection period N > 0 discards
// every N-th packet taken from the queues (for tests of the reliability layer); those are counted
// in `injected_losses`.
//
// Thread-safety: any number of threads enqueue and dequeue (lock-free queues, atomic counters, the
// round-robin list swapped atomically); one send task per router. Every change of the stream map
// (a new stream, a clean-up) is followed by a rebuild, and rebuilds are serialised, so the list
// read by a dequeue is never older than the latest rebuild.

#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/mpmc_queue.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::adapter {

struct RouterItem {
  wire::SharedBytes packet;
  wire::PeerAddr to;
};

class StreamQueue {
 public:
  StreamQueue(size_t capacity, uint64_t weight) : queue_(capacity), weight_(weight) {}

  uint64_t weight() const noexcept { return weight_.load(std::memory_order_relaxed); }
  void set_weight(uint64_t w) noexcept { weight_.store(w, std::memory_order_relaxed); }
  uint64_t served() const noexcept { return served_.load(std::memory_order_relaxed); }
  size_t approx_len() const noexcept { return queue_.approx_size(); }

 private:
  friend class RouterQueues;
  wire::MpmcQueue<RouterItem> queue_;
  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> weight_;
};

class RouterQueues {
 public:
  static constexpr uint64_t kCleanupEvery = 1024;

  // `capacity` (each queue's, local and per stream) must not be 0.
  RouterQueues(uint64_t quantum, size_t capacity);
  RouterQueues(const RouterQueues&) = delete;
  RouterQueues& operator=(const RouterQueues&) = delete;

  // The stream's queue, made with `weight` (and the round-robin list rebuilt) when absent; an
  // existing queue keeps its weight. The stream holds on to the result while it lives.
  std::shared_ptr<StreamQueue> stream_queue(uint64_t stream_id, uint64_t weight = 1);
  std::shared_ptr<StreamQueue> find(uint64_t stream_id) const;
  void set_weight(uint64_t stream_id, uint64_t weight);

  // Enqueue without waiting; false (the item stays with the caller) when the queue is full. Wakes
  // the send task.
  bool push_local(RouterItem& item);
  bool push(StreamQueue& queue, RouterItem& item);

  // The next item by the service order above, or nothing when every queue is empty.
  std::optional<RouterItem> dequeue();

  // Recomputes the round-robin list from the stream queues now in the map.
  void rebuild_round_robin();

  uint64_t quantum() const noexcept { return quantum_; }
  size_t capacity() const noexcept { return capacity_; }
  int64_t pending() const noexcept { return pending_.load(std::memory_order_relaxed); }
  uint64_t rebuild_count() const noexcept { return rebuild_count_.load(std::memory_order_relaxed); }
  uint64_t enqueued() const noexcept { return enqueued_.load(std::memory_order_relaxed); }
  uint64_t full_refusals() const noexcept { return full_.load(std::memory_order_relaxed); }
  size_t stream_count() const { return streams_.size(); }
  runtime::Notify& notify() noexcept { return notify_; }

 private:
  using List = std::vector<uint64_t>;

  void clean_up();
  std::optional<RouterItem> serve(StreamQueue& q);
  bool within_quota(const StreamQueue& q) const;

  const uint64_t quantum_;
  const size_t capacity_;
  wire::MpmcQueue<RouterItem> local_;
  wire::ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> streams_;
  std::mutex rebuild_mutex_;  // held while a rebuild reads the map and stores its list
  std::atomic<std::shared_ptr<const List>> round_robin_;  // stored only under rebuild_mutex_
  std::atomic<uint64_t> rebuild_count_{0};
  std::atomic<uint64_t> cursor_{0};
  std::atomic<uint64_t> dequeues_{0};
  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> enqueued_{0};
  std::atomic<uint64_t> full_{0};
  runtime::Notify notify_;
};

struct RouterCounters {
  std::atomic<uint64_t> sent{0};             // packets the kernel took
  std::atomic<uint64_t> failed{0};           // packets refused by the kernel
  std::atomic<uint64_t> unsent{0};           // packets to relay addresses
  std::atomic<uint64_t> injected_losses{0};  // packets discarded by loss injection
  std::atomic<uint64_t> send_calls{0};       // sendmmsg and sendto system calls
};

class Router {
 public:
  // `transport` gives the socket; `send_batch` stands in for sendmmsg (tests).
  Router(std::shared_ptr<Transport> transport, uint64_t quantum, size_t capacity,
         SendBatchFn send_batch = system_send_batch());

  RouterQueues& queues() noexcept { return queues_; }
  const RouterCounters& counters() const noexcept { return counters_; }
  Transport& transport() noexcept { return *transport_; }

  // Start claims the running flag (false when a send loop already runs); stop clears it and wakes
  // the loop, which ends within a millisecond.
  bool claim_running() noexcept;
  void stop();
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }

  void set_batching(bool on) noexcept { batching_.store(on, std::memory_order_relaxed); }
  bool batching() const noexcept { return batching_.load(std::memory_order_relaxed); }
  // 0 turns loss injection off.
  void set_loss_period(uint64_t n) noexcept { loss_period_.store(n, std::memory_order_relaxed); }

 private:
  friend class RouterPass;
  std::shared_ptr<Transport> transport_;
  RouterQueues queues_;
  SendBatchFn send_batch_;
  std::atomic<bool> running_{false};
  std::atomic<bool> batching_{true};
  std::atomic<uint64_t> loss_period_{0};
  std::atomic<uint64_t> loss_counter_{0};
  RouterCounters counters_;
};

// One pass of the send loop, with the loop's reusable state (the `BatchIo` and the batch). Owned
// by one thread at a time.
class RouterPass {
 public:
  explicit RouterPass(Router& router);
  // Takes packets from the queues and sends them: one packet with batching off, up to 64 with it
  // on. Returns the number of packets taken (0: the queues were empty).
  size_t run();

 private:
  std::optional<RouterItem> take();
  void send_one(RouterItem& item);
  void send_group(size_t group);

  Router& router_;
  BatchIo io_;
  std::vector<RouterItem> items_;
  std::vector<size_t> group_of_;
  std::vector<wire::PeerAddr> groups_;
  std::vector<const wire::SharedBytes*> packets_;
};

// The longest timed wait of an idle send loop; after it the loop waits for an enqueue alone.
inline constexpr std::chrono::milliseconds kRouterMaxIdleWait{64};

// The router's task: runs passes while the running flag is set. When the queues are empty it
// waits for an enqueue (which wakes it at once) or a timer, whichever comes first; the timer is
// 1 ms after a busy pass and doubles, up to 64 ms, while the loop stays idle; then the loop waits
// for an enqueue (or stop) alone and arms no timer.
asio::awaitable<void> router_send_loop(std::shared_ptr<Router> router);

}  // namespace qel::adapter
