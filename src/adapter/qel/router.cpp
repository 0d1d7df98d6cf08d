/*
 * Implements the router's weighted round-robin queues and the send task that drains them.
 * Producers push into the local queue or a stream's queue; each push counts the item in pending_
 * and wakes notify_. dequeue serves the local queue first, then walks the round-robin list from
 * the cursor, letting each stream send quantum x weight packets per round. RouterPass takes items,
 * with every N-th one dropped under loss injection, groups them by destination and hands each
 * group to BatchIo. router_send_loop repeats passes and backs off while they come back empty.
 */
#include "src/adapter/qel/router.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qel::adapter {

// A capacity of 0 still builds the local queue with room for 1, so the member is valid before bug
// reports the misuse.
RouterQueues::RouterQueues(uint64_t quantum, size_t capacity)
    : quantum_(quantum), capacity_(capacity), local_(capacity == 0 ? 1 : capacity),
      round_robin_(std::make_shared<const List>()) {
  if (capacity == 0) bug("router queue capacity must not be 0");
}

std::shared_ptr<StreamQueue> RouterQueues::stream_queue(uint64_t stream_id, uint64_t weight) {
  bool created = false;
  // An existing queue is returned untouched, so a second call keeps the first weight; `created`
  // carries the insert out of the callback so the rebuild runs after update returns.
  auto q = streams_.update(stream_id, [&](std::shared_ptr<StreamQueue>* existing,
                                          std::optional<std::shared_ptr<StreamQueue>>& insert) {
    if (existing != nullptr) return *existing;
    auto fresh = std::make_shared<StreamQueue>(capacity_, weight);
    insert.emplace(fresh);
    created = true;
    return fresh;
  });
  // A new stream is served only once its id is in the round-robin list.
  if (created) rebuild_round_robin();
  return q;
}

std::shared_ptr<StreamQueue> RouterQueues::find(uint64_t stream_id) const {
  auto q = streams_.get(stream_id);
  return q ? *q : nullptr;
}

void RouterQueues::set_weight(uint64_t stream_id, uint64_t weight) {
  if (auto q = find(stream_id)) q->set_weight(weight);
}

// try_push takes the item by reference, so on refusal the caller still holds it; full_ counts the
// refusal.
bool RouterQueues::push_local(RouterItem& item) {
  if (!local_.try_push(item)) {
    full_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // pending_ is raised after the push, so a concurrent dequeue may lower it first; being signed,
  // it can briefly read below zero.
  pending_.fetch_add(1, std::memory_order_relaxed);
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  notify_.notify_one();
  return true;
}

bool RouterQueues::push(StreamQueue& queue, RouterItem& item) {
  if (!queue.queue_.try_push(item)) {
    full_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pending_.fetch_add(1, std::memory_order_relaxed);
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  notify_.notify_one();
  return true;
}

void RouterQueues::rebuild_round_robin() {
  // Reading the map and storing the list under one lock orders the rebuilds: the last list stored
  // was read after every change whose own rebuild came before it, so it misses none of them.
  wire::MutexLock lock(rebuild_mutex_);
  rebuild_count_.fetch_add(1, std::memory_order_relaxed);
  auto list = std::make_shared<List>();
  // The list follows the map's iteration order, and the cursor rotates over that order.
  streams_.for_each([&](const auto& key, const auto&) { list->push_back(key.id); });
  round_robin_.store(std::move(list), std::memory_order_release);
}

void RouterQueues::clean_up() {
  bool removed = false;
  streams_.for_each_shard_write([&](auto& map) {
    removed |= std::erase_if(map, [](const auto& kv) {
                 // Under the shard's write lock nobody can take a new reference from the map, so a
                 // count of 1 means the stream let go of its queue.
                 return kv.second.use_count() == 1 && kv.second->queue_.approx_size() == 0;
               }) > 0;
  });
  // Until this rebuild the list may still name removed ids; find returns null for them and dequeue
  // skips them.
  if (removed) rebuild_round_robin();
}

// Weight 0 counts as 1. For example, quantum 4 and weight 3 give 12 packets per round; a product
// that would overflow u64 lifts the limit instead.
bool RouterQueues::within_quota(const StreamQueue& q) const {
  const uint64_t weight = std::max<uint64_t>(q.weight(), 1);
  if (quantum_ != 0 && weight > std::numeric_limits<uint64_t>::max() / quantum_) return true;  // unlimited
  return q.served_.load(std::memory_order_relaxed) < quantum_ * weight;
}

// The cursor moves on with every packet served. For example, with d = 3 and the cursor at 5, the
// next scan starts at index 2.
std::optional<RouterItem> RouterQueues::serve(StreamQueue& q) {
  auto item = q.queue_.try_pop();
  if (item) {
    q.served_.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_sub(1, std::memory_order_relaxed);
    cursor_.fetch_add(1, std::memory_order_relaxed);
  }
  return item;
}

std::optional<RouterItem> RouterQueues::dequeue() {
  // Every 1024th call runs the clean-up, including calls that find nothing to serve.
  if ((dequeues_.fetch_add(1, std::memory_order_relaxed) + 1) % kCleanupEvery == 0) clean_up();

  // The local queue bypasses quotas and the cursor.
  if (auto item = local_.try_pop()) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  const auto list = round_robin_.load(std::memory_order_acquire);
  const size_t d = list->size();
  if (d == 0) return std::nullopt;

  const size_t start = cursor_.load(std::memory_order_relaxed) % d;
  for (size_t k = 0; k < d; ++k) {
    auto q = find((*list)[(start + k) % d]);
    // A queue within quota may still be empty; serve then yields nothing and the scan goes on.
    if (!q || !within_quota(*q)) continue;
    if (auto item = serve(*q)) return item;
  }

  // Every stream with packets used its share: a new round.
  bool any = false;
  // Shares are reset for every listed stream, not only the busy ones. approx_size only estimates,
  // so the second scan can still come back empty.
  for (uint64_t id : *list) {
    if (auto q = find(id)) {
      q->served_.store(0, std::memory_order_relaxed);
      any = any || q->queue_.approx_size() > 0;
    }
  }
  if (!any) return std::nullopt;
  const size_t again = cursor_.load(std::memory_order_relaxed) % d;
  // This scan ignores quotas, since every share was just reset to 0.
  for (size_t k = 0; k < d; ++k) {
    auto q = find((*list)[(again + k) % d]);
    if (!q) continue;
    if (auto item = serve(*q)) return item;
  }
  return std::nullopt;
}

Router::Router(std::shared_ptr<Transport> transport, uint64_t quantum, size_t capacity, SendBatchFn send_batch)
    : transport_(std::move(transport)), queues_(quantum, capacity), send_batch_(std::move(send_batch)) {}

// Only one caller sees false turn into true, so at most one send loop claims the router.
bool Router::claim_running() noexcept {
  bool expected = false;
  return running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void Router::stop() {
  // The notification wakes a loop blocked on notified() so it sees the cleared flag.
  running_.store(false, std::memory_order_release);
  queues_.notify().notify_one();
}

RouterPass::RouterPass(Router& router) : router_(router), io_(router.transport_->native_handle(), false) {
  // Reserving kBatch up front keeps a full pass from reallocating.
  items_.reserve(BatchIo::kBatch);
  group_of_.reserve(BatchIo::kBatch);
  groups_.reserve(BatchIo::kBatch);
  packets_.reserve(BatchIo::kBatch);
}

std::optional<RouterItem> RouterPass::take() {
  for (;;) {
    auto item = router_.queues_.dequeue();
    if (!item) return item;
    const uint64_t n = router_.loss_period_.load(std::memory_order_relaxed);
    // The counter is shared across passes. With n = 3, the 3rd, 6th, 9th... items taken are
    // dropped, and take moves on to the next one.
    if (n != 0 && (router_.loss_counter_.fetch_add(1, std::memory_order_relaxed) + 1) % n == 0) {
      router_.counters_.injected_losses.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    return item;
  }
}

void RouterPass::send_one(RouterItem& item) {
  auto& c = router_.counters_;
  if (item.to.is_relay()) {
    c.unsent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  c.send_calls.fetch_add(1, std::memory_order_relaxed);
  if (send_datagram(io_.fd(), item.packet.span(), item.to.socket_addr())) {
    c.sent.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.failed.fetch_add(1, std::memory_order_relaxed);
  }
}

void RouterPass::send_group(size_t group) {
  auto& c = router_.counters_;
  const wire::PeerAddr& to = groups_[group];
  packets_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    // Pointers into items_ stay valid because items_ is not touched until every group has been
    // sent.
    if (group_of_[i] == group) packets_.push_back(&items_[i].packet);
  }
  if (to.is_relay()) {
    c.unsent.fetch_add(packets_.size(), std::memory_order_relaxed);
    return;
  }
  const BatchOutcome out = io_.send(packets_, to.socket_addr(), router_.send_batch_);
  c.send_calls.fetch_add(out.calls, std::memory_order_relaxed);
  c.sent.fetch_add(out.sent, std::memory_order_relaxed);
  c.failed.fetch_add(out.failed, std::memory_order_relaxed);
}

size_t RouterPass::run() {
  if (!router_.batching()) {
    auto item = take();
    if (!item) return 0;
    send_one(*item);
    return 1;
  }
  items_.clear();
  group_of_.clear();
  groups_.clear();
  while (items_.size() < BatchIo::kBatch) {
    auto item = take();
    if (!item) break;
    size_t g = 0;
    while (g < groups_.size() && !(groups_[g] == item->to)) ++g;
    if (g == groups_.size()) groups_.push_back(item->to);
    group_of_.push_back(g);
    items_.push_back(std::move(*item));
  }
  for (size_t g = 0; g < groups_.size(); ++g) send_group(g);
  const size_t taken = items_.size();
  items_.clear();  // releases the packets
  return taken;
}

asio::awaitable<void> router_send_loop(std::shared_ptr<Router> router) {
  using std::chrono::milliseconds;
  RouterPass pass(*router);
  milliseconds idle_wait(1);
  while (router->running()) {
    if (pass.run() > 0) {
      idle_wait = milliseconds(1);
      continue;
    }
    // Every enqueue (and stop) notifies, and a notification nobody waits for is kept for the next
    // wait, so the timer only paces the looks after a busy pass: it starts at 1 ms and doubles
    // while the queues stay empty. Past 64 ms the loop waits for a notification alone, so an idle
    // loop does not wake at all.
    if (idle_wait > kRouterMaxIdleWait) {
      co_await router->queues().notify().notified();
      continue;
    }
    // Waits of 1, 2, 4 ... 64 ms follow one another; after 64 the wait becomes 128, which exceeds
    // kRouterMaxIdleWait.
    co_await runtime::select(router->queues().notify().notified(), runtime::sleep(idle_wait));
    idle_wait *= 2;
  }
}

}  // namespace qel::adapter
