#pragma once
// A session's pool of packet builders.
//
// A builder state holds what sealing one packet needs: the session's send key, the pool's shared
// nonce counter, the nonce prefix, an 8192-byte datagram buffer, the session id and the one-shot
// fragment values. Senders take one with `PacketPool::acquire`, build one packet with it
// (packet_builder.hpp) and give it back by releasing or dropping the `PooledBuilder` handle.
//
// States are made when a sender finds none to take, so a session that sends nothing holds none;
// at most `size` wait in the shared queue. They travel through a per-thread cache (a list of at most 16 states per pool, last in first
// out, touched only by its own thread) and a bounded lock-free queue shared by all threads
// (capacity = pool size). An empty thread list is refilled with up to 8 states from the queue; if
// the queue is empty too, a fresh state is made. A release goes to the thread list while it holds
// fewer than 16 states, else to the queue, else the state is freed.
//
// A thread's cache holds at most `kThreadStatesMax` states of all pools together: past that, the
// lists of the pools the thread used least recently are freed until half as many are left, so a
// thread that sent once on each of thousands of sessions does not keep a datagram buffer for each.
//
// A pool that goes away cannot reach the states other threads cache for it, so those states wait
// for their thread to prune: an acquire or release prunes the thread's cache of pools that no
// longer exist once 8 pools have gone since its last prune, and at every 4096th operation on the
// thread. Each acquire or release thus leaves its thread's cache with the states of at most 7
// pools that had gone by then (a reconnect storm does not pile them up). The send key is one block
// shared by the states keyed with it, and a dying pool wipes its blocks, so the states that outlive
// it hold no readable key.
//
// All builders of a pool draw distinct counters from one `NonceCounter`, so builders in use on
// different threads never share a nonce. A state keyed for another session id than the pool's is
// re-keyed on its way out of and back into the pool.
//
// Thread-safety: any thread may acquire and release; a handle is used by one thread at a time.
// The steady state (acquire and release on one thread) allocates nothing. Fatal: re-entering the
// thread cache from inside an acquire or release; using a released handle ("BUG: PooledBuilder
// used after drop"); a pool size of 0.

#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/mpmc_queue.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/nonce_counter.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qel::wire {

inline constexpr std::size_t kDatagramBufferLen = 8192;

struct BuilderState {
  std::shared_ptr<const Secret<32>> send_key;  // shared with the pool; all zero once the pool is gone
  std::shared_ptr<NonceCounter> counter;
  uint32_t nonce_prefix = 0;
  SharedBytes datagram;   // the block built packets are cut from
  std::size_t used = 0;   // bytes of `datagram`'s block handed out since it was last reused
  uint64_t session_id = 0;
  uint64_t sender_tag = 0;
  uint16_t delivery_key = 0;
  uint16_t fragment_id = 0;
  uint16_t fragment_offset = 0;
  uint8_t fragment_flags = 0;
  bool placeholder = false;  // standalone handshake framer: may never seal
};

class PacketPool;

class PooledBuilder {
 public:
  // A standalone builder that belongs to no pool, under an all-zero placeholder key. It frames
  // handshake datagrams only; sealing with it is a fatal "BUG:".
  static PooledBuilder standalone();

  PooledBuilder(PooledBuilder&& other) noexcept = default;
  PooledBuilder& operator=(PooledBuilder&& other) noexcept;
  ~PooledBuilder() { release(); }

  // Gives the state back to its pool (a standalone state is freed). A second call does nothing.
  void release();
  bool held() const noexcept { return state_ != nullptr; }

  // One-shot values for the next build only; the build clears them.
  void set_fragment(uint16_t fragment_id, uint16_t fragment_offset, uint8_t fragment_flags);

  // The held state; fatal "BUG: PooledBuilder used after drop" once released.
  BuilderState& state();
  const std::shared_ptr<PacketPool>& pool() const noexcept { return pool_; }

 private:
  friend class PacketPool;
  PooledBuilder(std::shared_ptr<PacketPool> pool, std::unique_ptr<BuilderState> state)
      : pool_(std::move(pool)), state_(std::move(state)) {}

  std::shared_ptr<PacketPool> pool_;
  std::unique_ptr<BuilderState> state_;
};

class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  static constexpr std::size_t kBatch = 8;
  static constexpr std::size_t kThreadListMax = 2 * kBatch;
  static constexpr uint64_t kPruneEvery = 4096;
  static constexpr uint64_t kPruneAfterDeaths = 8;
  static constexpr std::size_t kThreadStatesMax = 256;

  // A pool without states yet; `size` must be at least 1.
  static std::shared_ptr<PacketPool> create(std::span<const uint8_t, 32> send_key, uint64_t session_id,
                                            std::size_t size);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  PooledBuilder acquire();

  // The session's 84-byte heartbeat under the pool's current key and the next counter, in a
  // buffer of its own: no builder state is taken (an idle session's heartbeats make none).
  SharedBytes build_heartbeat();

  // Keys the pool for another session: builders are re-keyed lazily as they leave or come back.
  // The nonce counter carries on.
  void rekey(std::span<const uint8_t, 32> send_key, uint64_t session_id);

  uint64_t pool_id() const noexcept { return pool_id_; }
  uint64_t session_id() const noexcept { return session_id_.load(std::memory_order_acquire); }
  uint64_t sender_tag() const noexcept { return sender_tag_; }
  std::size_t size() const noexcept { return size_; }
  NonceCounter& counter() noexcept { return *counter_; }

  // Diagnostics and tests: states waiting in the shared queue (a snapshot), and states this
  // thread's cache holds for this pool.
  std::size_t idle_count() const noexcept { return idle_.approx_size(); }
  std::size_t thread_cached() const;
  // Pools this thread's cache holds an entry for, dead ones included until the next prune.
  static std::size_t thread_cache_entries();
  // States this thread's cache holds, for every pool, dead ones included until the next prune.
  static std::size_t thread_cached_states();
  // Operations counted on this thread so far (pruning happens at every multiple of 4096).
  static uint64_t thread_cache_operations();

 private:
  friend class PooledBuilder;
  PacketPool(std::span<const uint8_t, 32> send_key, uint64_t session_id, std::size_t size);

  std::unique_ptr<BuilderState> make_state() const;
  void rekey_state(BuilderState& state) const;
  void give_back(std::unique_ptr<BuilderState> state);

  MpmcQueue<std::unique_ptr<BuilderState>> idle_;
  mutable wire::Mutex key_mutex_;  // guards keys_ and the session id's changes
  // Every key block a state may still hold, the current one last. A block only this pool holds is
  // dropped (and wiped) at the next `rekey`; the rest are wiped when the pool goes.
  std::vector<std::shared_ptr<Secret<32>>> keys_ QEL_GUARDED_BY(key_mutex_);
  std::atomic<uint64_t> session_id_;
  const uint64_t pool_id_;
  const uint64_t sender_tag_ = 0;
  const std::size_t size_;
  std::shared_ptr<char> liveness_;
  std::shared_ptr<NonceCounter> counter_;
};

}  // namespace qel::wire
