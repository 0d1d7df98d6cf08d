#pragma once
// The migration message sender: puts one migration message on the wire to a session's peer, as
// the only event of a sealed packet of subprotocol 0x0500 on the session's stream 0x0500.
//
// The send is charged against that stream like every single-message send (send_paths.hpp): message
// length + 88 bytes (at most u32::MAX) of the stream's credit, taken without waiting (a shortfall becomes debt),
// added to the stream's bytes sent, with the next sequence number of the stream. The datagram goes
// to the peer address without a route header and without a deadline of its own. When the send
// fails, the charge goes back (debt first) and so does the sequence number when no later one was
// taken; the error is reported to nobody but the caller of `send_migration_message`. A message
// that cannot be one event of a packet (over 8,104 bytes) is refused with EMSGSIZE, nothing
// charged.
//
// Thread-safety: the stream's credit and sequence are atomics; any number of sends may run at
// once, on any thread of the node's runtime.

#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::mesh {

// The sender task's body: charges (`send_credit_charge`), seals and sends `message` to `to` on
// `session`; the bytes sent, or the send's error (the charge then given back).
asio::awaitable<Result<size_t, adapter::IoError>> send_migration_message(std::shared_ptr<adapter::Transport> transport,
                                                                          std::shared_ptr<wire::PeerSession> session,
                                                                          wire::PeerAddr to,
                                                                          std::vector<uint8_t> message);

// Single datagrams at once, each from a detached sender task of its own on the runtime of the
// calling thread; nothing paced, nothing resent. The node's own outlet (migration_outlet.hpp)
// queues and paces what it sends one peer.
class TransportMigrationOutlet final : public MigrationOutlet {
 public:
  explicit TransportMigrationOutlet(std::shared_ptr<adapter::Transport> transport) : transport_(std::move(transport)) {}
  void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
            std::vector<uint8_t> message) override;

 private:
  std::shared_ptr<adapter::Transport> transport_;
};

}  // namespace qel::mesh
