#pragma once
// The transport state of one session, built from the keys a finished handshake yields.
//
// It holds the receive key with the replay window (behind the replay lock), the nonce prefix, the
// session's packet pool (which seals with the send key), the route-hop keys with their send
// counter and receive window, the stream table, the peer's address, an optional 32-byte session
// value that the session layer attaches (the handshake hash), two wall-clock stamps (nanoseconds
// since the Unix epoch), a closed flag, the session layer's loss-reported mark and the
// default-reliable byte.
//
// Stamps: the last-receive stamp and the activity stamp are set at creation and then only by a
// packet or heartbeat of the session that passed authentication and the replay window (never by a
// send, nor by a datagram that failed), so a session's age since its last stamp is how long its
// peer has been silent.
//
// Time: the session's own stamps take the wall-clock time in nanoseconds as `now_ns` (the session
// layer passes its cached wall clock); the stream table reads the given `Clock`.
//
// Thread-safety: shared between threads behind a shared pointer; every member operation is
// thread-safe. Secrets are wiped when the session goes away. A pool size of 0 is fatal.

#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/crypto/replay_window.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/pool.hpp"
#include "wire/src/reliability/stream_table.hpp"
#include "wire/src/route.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::wire {

class PeerSession {
 public:
  PeerSession(const SessionKeys& keys, const PeerAddr& peer, std::size_t pool_size, bool default_reliable,
              uint64_t now_ns, const Clock& clock = Clock::system());
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  uint64_t session_id() const noexcept { return session_id_; }
  uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
  const PeerAddr& peer_addr() const noexcept { return peer_; }
  // The optional session value; absent until set.
  std::optional<std::array<uint8_t, 32>> session_value() const {
    wire::MutexLock lock(value_lock_);
    return session_value_;
  }
  void set_session_value(const std::optional<std::array<uint8_t, 32>>& value) {
    wire::MutexLock lock(value_lock_);
    session_value_ = value;
  }
  bool default_reliable() const noexcept { return default_reliable_; }

  PacketPool& pool() noexcept { return *pool_; }
  const std::shared_ptr<PacketPool>& pool_ptr() const noexcept { return pool_; }
  // The session's streams: entries with credit and reliability, close records, pending resets.
  StreamTable& streams() noexcept { return *streams_; }
  const std::shared_ptr<StreamTable>& streams_ptr() const noexcept { return streams_; }

  // Opens a sealed payload with the receive key and this session's nonce prefix (the received
  // session_fold is ignored). See `open_packet`.
  Result<SharedBytes, CryptoError> open(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                        SharedBytes sealed) const;
  // The same in place over bytes the caller may write; see `open_packet_in_place`. Reads nothing
  // but the keys, so packets of one session may be opened on several threads at once.
  bool open_in_place(uint64_t counter, std::span<const uint8_t, kAadLen> aad, std::span<uint8_t> sealed) const;

  // Checks a tag over an empty plaintext (a heartbeat), in constant time.
  bool verify_empty(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                    std::span<const uint8_t, kPacketTagLen> tag) const;

  // Passes an authenticated counter through the replay window under the replay lock.
  bool accept_counter(uint64_t counter);

  uint64_t last_receive_ns() const noexcept { return last_receive_ns_.load(std::memory_order_acquire); }
  uint64_t activity_ns() const noexcept { return activity_ns_.load(std::memory_order_acquire); }
  // Sets both receive stamps: call only for an authenticated packet or heartbeat.
  void stamp_receive(uint64_t now_ns) noexcept;
  // Packets and heartbeats of the session that passed authentication since it was made.
  uint64_t receipts() const noexcept { return receipts_.load(std::memory_order_acquire); }
  bool heard() const noexcept { return receipts() != 0; }

  // The peer's node id as the stream layer last found it (0 while unknown); a hint only.
  uint64_t cached_peer_id() const noexcept { return cached_peer_id_.load(std::memory_order_relaxed); }
  void set_cached_peer_id(uint64_t node_id) noexcept { cached_peer_id_.store(node_id, std::memory_order_relaxed); }
  // The sequence number of the next stream-control packet this side sends (0, 1, 2, ...).
  uint64_t next_control_sequence() noexcept { return control_sequence_.fetch_add(1, std::memory_order_relaxed); }

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void mark_closed() noexcept { closed_.store(true, std::memory_order_release); }
  // The session layer's mark that it reported the session's loss: true for the first call only,
  // so of two paths that take the session away at once one reports it.
  bool take_loss_report() noexcept { return !loss_reported_.exchange(true, std::memory_order_acq_rel); }

  const Secret<32>& route_hop_send_key() const noexcept { return route_hop_send_key_; }
  const Secret<32>& route_hop_receive_key() const noexcept { return route_hop_receive_key_; }
  // The sequence of the next route-hop frame this side sends (0, 1, 2, ...).
  uint64_t next_route_hop_sequence() noexcept { return route_hop_send_.fetch_add(1, std::memory_order_relaxed); }
  RouteHopWindow& route_hop_window() noexcept { return route_hop_window_; }

 private:
  Secret<32> receive_key_;
  wire::Mutex replay_lock_;
  ReplayWindow replay_ QEL_GUARDED_BY(replay_lock_);
  uint32_t nonce_prefix_;
  std::shared_ptr<StreamTable> streams_;
  std::shared_ptr<PacketPool> pool_;
  uint64_t session_id_;
  std::atomic<uint64_t> last_receive_ns_;
  std::atomic<uint64_t> activity_ns_;
  std::atomic<uint64_t> receipts_{0};
  Secret<32> route_hop_send_key_;
  Secret<32> route_hop_receive_key_;
  std::atomic<uint64_t> route_hop_send_{0};
  std::atomic<uint64_t> cached_peer_id_{0};
  std::atomic<uint64_t> control_sequence_{0};
  RouteHopWindow route_hop_window_;
  PeerAddr peer_;
  mutable wire::Mutex value_lock_;
  std::optional<std::array<uint8_t, 32>> session_value_ QEL_GUARDED_BY(value_lock_);
  bool default_reliable_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> loss_reported_{false};
};

// Verifies a route-hop frame under the session's route-hop receive key and window.
inline RouteHopCheck verify_route_hop_frame(PeerSession& session, std::span<const uint8_t> frame) {
  return verify_route_hop_frame(session.route_hop_receive_key().span(), session.route_hop_window(), frame);
}

}  // namespace qel::wire
