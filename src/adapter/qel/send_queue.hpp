#pragma once
// The node's send queue: datagrams that leave one at a time, oldest first, through the transport
// under the datagram deadline, sent by one worker task.
//
// An entry carries the datagram, its destination and the stream reservation of the packet, if
// any. The worker disarms the reservation when the send succeeded; when it failed (an I/O error
// or the deadline), the entry's guard is still armed and dropping it gives the stream's credit and
// sequence number back. Successes and failures are counted in `SendCounters`.
//
// `SendQueueSlot` is the node's handle: it makes the queue and spawns the worker on the first
// datagram, drops datagrams once closed, and `close` (node shutdown) stops the worker and discards
// whatever was still queued.
//
// Thread-safety: every operation may be called from any thread; the queue's lock is held only to
// take or put entries and flags, never across a send.

#include "src/adapter/qel/transport.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/reliability/stream_table.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::adapter {

struct SendQueueEntry {
  wire::SharedBytes datagram;
  wire::PeerAddr to;
  wire::ReservationGuard guard;  // disarmed when the packet belongs to no reservation
};

struct SendCounters {
  std::atomic<uint64_t> sent{0};    // datagrams the worker sent
  std::atomic<uint64_t> failed{0};  // datagrams whose send failed or passed its deadline
  std::atomic<uint64_t> refused{0};  // datagrams dropped at once because the queue was closed
};

class SendQueue {
 public:
  static constexpr size_t kDefaultCapacity = 128;

  explicit SendQueue(size_t capacity = kDefaultCapacity);

  // Appends the entry. When the queue is full the oldest entry is dropped first (its reservation
  // given back). Once closed the entry is dropped at once and false is returned.
  bool push(SendQueueEntry entry);
  // Takes the oldest entry and marks the queue as sending; nothing when empty.
  std::optional<SendQueueEntry> take();
  void clear_sending();
  // Refuses further entries and wakes the worker, which ends once the queue is empty.
  void close();
  // Drops every queued entry (their reservations given back); returns how many.
  size_t discard();

  bool closed() const;
  bool sending() const;
  bool stopped() const;
  size_t len() const;
  size_t free_slots() const;
  uint64_t overflow_drops() const { return overflow_drops_.load(std::memory_order_relaxed); }

  runtime::Notify& wake() noexcept { return wake_; }
  void mark_stopped();

 private:
  const size_t capacity_;
  mutable wire::Mutex mu_;
  std::deque<SendQueueEntry> entries_ QEL_GUARDED_BY(mu_);
  bool sending_ QEL_GUARDED_BY(mu_) = false;
  bool closed_ QEL_GUARDED_BY(mu_) = false;
  bool stopped_ QEL_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> overflow_drops_{0};
  runtime::Notify wake_;
};

// Sends the queue's entries one by one until the queue is closed and empty; on an empty open queue
// it waits for the queue's notification.
asio::awaitable<void> send_queue_worker(std::shared_ptr<SendQueue> queue, std::shared_ptr<Transport> transport,
                                        std::shared_ptr<SendCounters> counters);

class SendQueueSlot {
 public:
  SendQueueSlot(std::shared_ptr<Transport> transport, std::shared_ptr<SendCounters> counters,
                size_t capacity = SendQueue::kDefaultCapacity);
  ~SendQueueSlot();
  SendQueueSlot(const SendQueueSlot&) = delete;
  SendQueueSlot& operator=(const SendQueueSlot&) = delete;

  // Queues a datagram, making the queue and spawning its worker on the calling thread's runtime on
  // first use. Dropped at once (reservation given back) once the slot is closed; returns whether
  // it was queued.
  bool queue_datagram(wire::SharedBytes datagram, wire::PeerAddr to, wire::ReservationGuard guard);

  // Closes the slot and its queue, aborts the worker and discards what was queued. Idempotent.
  void close();

  // The queue, once the first datagram made it.
  std::shared_ptr<SendQueue> queue() const;
  bool closed() const;
  const std::shared_ptr<SendCounters>& counters() const noexcept { return counters_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<SendCounters> counters_;
  const size_t capacity_;
  mutable wire::Mutex mu_;
  bool closed_ QEL_GUARDED_BY(mu_) = false;
  std::shared_ptr<SendQueue> queue_ QEL_GUARDED_BY(mu_);
  wire::Mutex worker_mu_;
  runtime::JoinHandle<void> worker_ QEL_GUARDED_BY(worker_mu_);
};

}  // namespace qel::adapter
