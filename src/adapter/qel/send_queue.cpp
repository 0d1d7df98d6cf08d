/*
 * Keeps a bounded, mutex-guarded FIFO of datagrams, drained by one coroutine, and the slot that
 * makes both on first use. queue_datagram creates the queue, spawns send_queue_worker and then
 * pushes and notifies. The worker takes one entry at a time and sends it under the transport's
 * deadline, disarming the reservation guard only when the send succeeds. The slot's close marks it
 * closed, closes the queue, aborts the worker and discards what remains.
 */
#include "src/adapter/qel/send_queue.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/mutex.hpp"

namespace qel::adapter {

// Capacity 0 is raised to 1, so a push always has room for the new entry once the oldest is
// evicted.
SendQueue::SendQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool SendQueue::push(SendQueueEntry entry) {
  // Because `dropped` outlives the lock, a dropped entry's guard hands its reservation back after
  // mu_ is released.
  std::optional<SendQueueEntry> dropped;  // released outside the lock
  {
    wire::MutexLock lock(mu_);
    if (closed_) {
      dropped.emplace(std::move(entry));
      return false;
    }
    // For example, at capacity 2 holding [a, b], pushing c drops a, leaves [b, c] and adds 1 to
    // overflow_drops.
    if (entries_.size() >= capacity_) {
      dropped.emplace(std::move(entries_.front()));
      entries_.pop_front();
      overflow_drops_.fetch_add(1, std::memory_order_relaxed);
    }
    entries_.push_back(std::move(entry));
  }
  return true;
}

std::optional<SendQueueEntry> SendQueue::take() {
  wire::MutexLock lock(mu_);
  if (entries_.empty()) return std::nullopt;
  std::optional<SendQueueEntry> out(std::move(entries_.front()));
  entries_.pop_front();
  // sending_ stays true until the worker calls clear_sending after the send.
  sending_ = true;
  return out;
}

void SendQueue::clear_sending() {
  wire::MutexLock lock(mu_);
  sending_ = false;
}

void SendQueue::close() {
  {
    wire::MutexLock lock(mu_);
    closed_ = true;
  }
  wake_.notify_one();
}

size_t SendQueue::discard() {
  std::deque<SendQueueEntry> dropped;
  {
    wire::MutexLock lock(mu_);
    // Swapping moves the entries out, so they are destroyed, and their reservations returned,
    // outside the lock.
    dropped.swap(entries_);
  }
  return dropped.size();
}

bool SendQueue::closed() const {
  wire::MutexLock lock(mu_);
  return closed_;
}
bool SendQueue::sending() const {
  wire::MutexLock lock(mu_);
  return sending_;
}
bool SendQueue::stopped() const {
  wire::MutexLock lock(mu_);
  return stopped_;
}
size_t SendQueue::len() const {
  wire::MutexLock lock(mu_);
  return entries_.size();
}
size_t SendQueue::free_slots() const {
  wire::MutexLock lock(mu_);
  // This never underflows, because push evicts before it appends.
  return capacity_ - entries_.size();
}
void SendQueue::mark_stopped() {
  wire::MutexLock lock(mu_);
  stopped_ = true;
}

asio::awaitable<void> send_queue_worker(std::shared_ptr<SendQueue> queue, std::shared_ptr<Transport> transport,
                                        std::shared_ptr<SendCounters> counters) {
  for (;;) {
    auto entry = queue->take();
    if (!entry) {
      // Checked after the take: close() sets the flag before it notifies, and a notification that
      // comes before the wait below is kept as a permit.
      if (queue->closed()) {
        queue->mark_stopped();
        co_return;
      }
      co_await queue->wake().notified();
      continue;
    }
    auto sent = co_await send_datagram_with_deadline(transport, entry->to, std::move(entry->datagram));
    // Cleared whether the send succeeded or failed.
    queue->clear_sending();
    if (sent) {
      entry->guard.disarm();
      counters->sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters->failed.fetch_add(1, std::memory_order_relaxed);
    }
    // Dropping the entry releases a still-armed reservation.
  }
}

SendQueueSlot::SendQueueSlot(std::shared_ptr<Transport> transport, std::shared_ptr<SendCounters> counters,
                             size_t capacity)
    : transport_(std::move(transport)), counters_(std::move(counters)), capacity_(capacity) {}

SendQueueSlot::~SendQueueSlot() { close(); }

bool SendQueueSlot::queue_datagram(wire::SharedBytes datagram, wire::PeerAddr to, wire::ReservationGuard guard) {
  std::shared_ptr<SendQueue> queue;
  bool spawn_worker = false;
  {
    wire::MutexLock lock(mu_);
    if (closed_) {
      counters_->refused.fetch_add(1, std::memory_order_relaxed);
      return false;  // the entry's reservation goes back as it drops
    }
    if (!queue_) {
      queue_ = std::make_shared<SendQueue>(capacity_);
      spawn_worker = true;
    }
    queue = queue_;
  }
  // The worker is spawned after mu_ is released. Until it exists, other threads' pushes simply
  // wait in the queue; its first take finds them.
  if (spawn_worker) {
    wire::MutexLock lock(worker_mu_);
    worker_ = runtime::spawn(send_queue_worker(queue, transport_, counters_));
  }
  const bool queued = queue->push(SendQueueEntry{std::move(datagram), to, std::move(guard)});
  if (!queued) counters_->refused.fetch_add(1, std::memory_order_relaxed);
  queue->wake().notify_one();
  return queued;
}

void SendQueueSlot::close() {
  std::shared_ptr<SendQueue> queue;
  {
    wire::MutexLock lock(mu_);
    closed_ = true;
    queue = queue_;
  }
  if (!queue) return;
  queue->close();
  // If worker_mu_ is busy, close returns with only the queue closed, and the worker ends once it
  // has emptied the queue.
  if (!worker_mu_.try_lock()) return;
  wire::MutexLock worker_lock(worker_mu_, std::adopt_lock);
  if (worker_.valid()) {
    worker_.abort();
    worker_ = runtime::JoinHandle<void>();
  }
  // The worker is aborted first, so the remaining entries are dropped here rather than sent.
  queue->discard();
}

std::shared_ptr<SendQueue> SendQueueSlot::queue() const {
  wire::MutexLock lock(mu_);
  return queue_;
}

bool SendQueueSlot::closed() const {
  wire::MutexLock lock(mu_);
  return closed_;
}

}  // namespace qel::adapter
