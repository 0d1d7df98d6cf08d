#include "wire/src/mutex.hpp"
#include "wire/src/pool.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace qel::wire {

namespace {

std::atomic<uint64_t> g_next_pool_id{0};
// Pools that have gone, counted after each one's liveness ended: a thread that reads a count
// also sees those pools as dead.
std::atomic<uint64_t> g_dead_pools{0};

struct CacheEntry {
  std::weak_ptr<char> liveness;
  std::vector<std::unique_ptr<BuilderState>> list;
  uint64_t last_used = 0;  // the thread's operation count at its last use
};

// Set once this thread's cache has been destroyed (thread exit): later releases on the thread,
// from objects destroyed after it, bypass the cache.
thread_local bool t_cache_gone = false;

struct ThreadCache {
  std::unordered_map<uint64_t, CacheEntry> entries;
  size_t states = 0;  // held in all lists
  uint64_t operations = 0;
  uint64_t dead_pools_seen = 0;  // `g_dead_pools` at the last prune
  bool busy = false;
  ~ThreadCache() { t_cache_gone = true; }
};

ThreadCache& thread_cache() {
  thread_local ThreadCache cache;
  return cache;
}

// Marks the thread cache as in use for one acquire or release, and counts the operation.
class CacheBorrow {
 public:
  explicit CacheBorrow(ThreadCache& cache) : cache_(cache) {
    if (cache.busy) bug("packet pool thread cache re-entered");
    cache.busy = true;
    const uint64_t dead = g_dead_pools.load(std::memory_order_acquire);
    if (++cache.operations % PacketPool::kPruneEvery == 0 ||
        dead - cache.dead_pools_seen >= PacketPool::kPruneAfterDeaths) {
      prune(dead);
    }
  }
  ~CacheBorrow() { cache_.busy = false; }
  CacheBorrow(const CacheBorrow&) = delete;
  CacheBorrow& operator=(const CacheBorrow&) = delete;

  CacheEntry& entry(uint64_t pool_id, const std::shared_ptr<char>& liveness) {
    auto [it, inserted] = cache_.entries.try_emplace(pool_id);
    if (inserted) it->second.liveness = liveness;
    it->second.last_used = cache_.operations;
    return it->second;
  }
  // The thread's count of cached states, kept with every change to a list.
  size_t& states() { return cache_.states; }

  // Past `kThreadStatesMax` states, frees the lists of the pools this thread used least recently
  // (never `keep`'s) until half that many are left, and forgets those pools.
  void shed(uint64_t keep) {
    if (cache_.states <= PacketPool::kThreadStatesMax) return;
    std::vector<std::pair<uint64_t, uint64_t>> by_age;  // (last used, pool id)
    by_age.reserve(cache_.entries.size());
    for (const auto& [id, e] : cache_.entries) {
      if (id != keep) by_age.emplace_back(e.last_used, id);
    }
    std::sort(by_age.begin(), by_age.end());
    for (const auto& [used, id] : by_age) {
      if (cache_.states <= PacketPool::kThreadStatesMax / 2) break;
      auto it = cache_.entries.find(id);
      cache_.states -= it->second.list.size();
      cache_.entries.erase(it);
    }
  }

 private:
  // Drops the entries of pools that are gone, freeing the states they held. `dead` was read
  // before the scan, so a pool that dies during it is counted towards the next prune.
  void prune(uint64_t dead) {
    cache_.dead_pools_seen = dead;
    for (auto it = cache_.entries.begin(); it != cache_.entries.end();) {
      if (it->second.liveness.expired()) {
        cache_.states -= it->second.list.size();
        it = cache_.entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  ThreadCache& cache_;
};

}  // namespace

// --- PooledBuilder -----------------------------------------------------------------------------

PooledBuilder PooledBuilder::standalone() {
  auto state = std::make_unique<BuilderState>();
  state->send_key = std::make_shared<const Secret<32>>();
  state->counter = std::make_shared<NonceCounter>();
  state->datagram = SharedBytes::zeroed(kDatagramBufferLen);
  state->placeholder = true;
  return PooledBuilder(nullptr, std::move(state));
}

PooledBuilder& PooledBuilder::operator=(PooledBuilder&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void PooledBuilder::release() {
  if (!state_) return;
  std::unique_ptr<BuilderState> state = std::move(state_);
  std::shared_ptr<PacketPool> pool = std::move(pool_);
  if (pool) pool->give_back(std::move(state));
}

void PooledBuilder::set_fragment(uint16_t fragment_id, uint16_t fragment_offset, uint8_t fragment_flags) {
  BuilderState& s = state();
  s.fragment_id = fragment_id;
  s.fragment_offset = fragment_offset;
  s.fragment_flags = fragment_flags;
}

BuilderState& PooledBuilder::state() {
  if (!state_) bug("PooledBuilder used after drop");
  return *state_;
}

// --- PacketPool --------------------------------------------------------------------------------

PacketPool::PacketPool(std::span<const uint8_t, 32> send_key, uint64_t session_id, std::size_t size)
    : idle_(size == 0 ? 1 : size),
      keys_{std::make_shared<Secret<32>>(send_key)},
      session_id_(session_id),
      pool_id_(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)),
      size_(size),
      liveness_(std::make_shared<char>(0)),
      counter_(std::make_shared<NonceCounter>()) {
  if (size == 0) bug("packet pool size must be at least 1");
}

std::shared_ptr<PacketPool> PacketPool::create(std::span<const uint8_t, 32> send_key, uint64_t session_id,
                                               std::size_t size) {
  return std::shared_ptr<PacketPool>(new PacketPool(send_key, session_id, size));
}

PacketPool::~PacketPool() {
  // States other threads cache for this pool outlive it until their thread prunes; none of them
  // is in use (a handle holds the pool), so their keys can go now. The count comes last, so a
  // thread that sees it also sees this pool dead.
  liveness_.reset();
  for (const auto& key : keys_) key->wipe();
  g_dead_pools.fetch_add(1, std::memory_order_release);
}

std::unique_ptr<BuilderState> PacketPool::make_state() const {
  auto state = std::make_unique<BuilderState>();
  state->datagram = SharedBytes::zeroed(kDatagramBufferLen);
  state->sender_tag = sender_tag_;
  rekey_state(*state);
  return state;
}

void PacketPool::rekey_state(BuilderState& state) const {
  wire::MutexLock lock(key_mutex_);
  state.send_key = keys_.back();
  state.session_id = session_id_.load(std::memory_order_relaxed);
  state.nonce_prefix = session_fold(state.session_id);
  if (state.counter != counter_) state.counter = counter_;
}

void PacketPool::rekey(std::span<const uint8_t, 32> send_key, uint64_t session_id) {
  wire::MutexLock lock(key_mutex_);
  // A block no state holds any more cannot be taken again: it goes (wiped) now.
  std::erase_if(keys_, [](const std::shared_ptr<Secret<32>>& key) { return key.use_count() == 1; });
  keys_.push_back(std::make_shared<Secret<32>>(send_key));
  session_id_.store(session_id, std::memory_order_release);
}

PooledBuilder PacketPool::acquire() {
  std::unique_ptr<BuilderState> state;
  if (t_cache_gone) {
    if (auto taken = idle_.try_pop()) state = std::move(*taken);
  } else {
    CacheBorrow borrow(thread_cache());
    auto& list = borrow.entry(pool_id_, liveness_).list;
    if (list.empty()) {
      // Refill from the shared queue, at most one batch.
      for (std::size_t k = 0; k < kBatch; ++k) {
        auto taken = idle_.try_pop();
        if (!taken) break;
        list.push_back(std::move(*taken));
        ++borrow.states();
      }
    }
    if (!list.empty()) {
      state = std::move(list.back());
      list.pop_back();
      --borrow.states();
    }
    borrow.shed(pool_id_);
  }
  if (!state) state = make_state();
  if (state->session_id != session_id()) rekey_state(*state);
  return PooledBuilder(shared_from_this(), std::move(state));
}

void PacketPool::give_back(std::unique_ptr<BuilderState> state) {
  if (state->session_id != session_id()) rekey_state(*state);
  state->fragment_id = state->fragment_offset = 0;
  state->fragment_flags = 0;
  if (t_cache_gone) {
    if (!idle_.try_push(state)) state.reset();
    return;
  }
  CacheBorrow borrow(thread_cache());
  auto& list = borrow.entry(pool_id_, liveness_).list;
  if (list.size() < kThreadListMax) {
    list.push_back(std::move(state));
    ++borrow.states();
    borrow.shed(pool_id_);
  } else if (!idle_.try_push(state)) {
    state.reset();  // both full: the state is freed
  }
}

SharedBytes PacketPool::build_heartbeat() {
  std::shared_ptr<const Secret<32>> key;
  uint64_t session_id = 0;
  {
    wire::MutexLock lock(key_mutex_);
    key = keys_.back();
    session_id = session_id_.load(std::memory_order_relaxed);
  }
  return PacketBuilder::heartbeat(key->span(), session_id, counter_->take(session_id));
}

std::size_t PacketPool::thread_cached() const {
  if (t_cache_gone) return 0;
  auto& cache = thread_cache();
  auto it = cache.entries.find(pool_id_);
  return it == cache.entries.end() ? 0 : it->second.list.size();
}

std::size_t PacketPool::thread_cache_entries() { return t_cache_gone ? 0 : thread_cache().entries.size(); }

std::size_t PacketPool::thread_cached_states() {
  if (t_cache_gone) return 0;
  std::size_t states = 0;
  for (const auto& [id, entry] : thread_cache().entries) states += entry.list.size();
  return states;
}

uint64_t PacketPool::thread_cache_operations() { return t_cache_gone ? 0 : thread_cache().operations; }

}  // namespace qel::wire
