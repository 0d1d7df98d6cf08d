/*
 * Builds one session's transport state from handshake keys and opens or verifies its incoming
 * packets. The constructor derives the nonce prefix from the session id, makes the stream table
 * and gives the send key only to the packet pool. Opening and verifying read just the receive key
 * and prefix. The caller then passes the counter through the replay window with accept_counter and
 * records the receipt with stamp_receive.
 */
#include "wire/src/mutex.hpp"
#include "wire/src/peer_session.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/aead.hpp"

namespace qel::wire {

PeerSession::PeerSession(const SessionKeys& keys, const PeerAddr& peer, std::size_t pool_size,
                         bool default_reliable, uint64_t now_ns, const Clock& clock)
    : receive_key_(keys.receive_key),
      nonce_prefix_(session_fold(keys.session_id)),
      streams_(std::make_shared<StreamTable>(keys.session_id, default_reliable, clock)),
      session_id_(keys.session_id),
      last_receive_ns_(now_ns),
      activity_ns_(now_ns),
      route_hop_send_key_(keys.route_hop_send_key),
      route_hop_receive_key_(keys.route_hop_receive_key),
      peer_(peer),
      default_reliable_(default_reliable) {
  if (pool_size == 0) bug("packet pool size must be at least 1");
  pool_ = PacketPool::create(keys.send_key.span(), keys.session_id, pool_size);
}

Result<SharedBytes, CryptoError> PeerSession::open(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                                   SharedBytes sealed) const {
  return open_packet(receive_key_.span(), nonce_prefix_, counter, aad, std::move(sealed));
}

bool PeerSession::open_in_place(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                std::span<uint8_t> sealed) const {
  return open_packet_in_place(receive_key_.span(), nonce_prefix_, counter, aad, sealed);
}

bool PeerSession::verify_empty(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                               std::span<const uint8_t, kPacketTagLen> tag) const {
  const PacketNonce nonce = packet_nonce(nonce_prefix_, counter);
  // The empty span is the plaintext: a heartbeat carries only a tag, so it checks as authentic
  // only when the tag matches over the aad.
  return chacha20poly1305_open(receive_key_.span(), nonce, aad, std::span<uint8_t>(), tag).ok();
}

bool PeerSession::accept_counter(uint64_t counter) {
  wire::MutexLock lock(replay_lock_);
  return replay_.check_and_update(counter);
}

void PeerSession::stamp_receive(uint64_t now_ns) noexcept {
  last_receive_ns_.store(now_ns, std::memory_order_release);
  activity_ns_.store(now_ns, std::memory_order_release);
  // The count comes last, so a thread whose acquire load of receipts() sees this increment also
  // sees both stamps stored above.
  receipts_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qel::wire
