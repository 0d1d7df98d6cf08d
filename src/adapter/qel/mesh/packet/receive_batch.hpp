#pragma once
// One batch of datagrams from the UDP receive loop, handled in the order they arrived, with the
// sealed data packets of sessions opened together.
//
// Opening (the tag and the decryption) is most of what a received data packet costs, and it needs
// nothing but the session's keys; everything after it (the replay window, the stamps, the
// stream's accounting and delivery) must see the packets in order. So a data packet that comes
// straight from a peer (no relay, not blocked, a sealed packet with neither the handshake nor the
// heartbeat flag, matched to its session as the receive path matches it, of the right length, and
// no test's data-packet handler installed) is first only noted; a run of such packets is opened in
// place in the receive buffer's slots, and then admitted and dispatched one by one, exactly as the
// single path does it (`accept_data_packet`), all on the loop's thread. Every other datagram ends the run: the packets noted before
// it are finished first, then it goes the single way (`receive_datagram`). A packet whose session
// closed while it was being opened is dropped as of a closed session; one whose tag does not
// verify leaves its bytes as they were and is counted as failing authentication. A packet stamps
// its session as heard when it reached the socket, not when it is read: what waited there while
// the process was stopped says nothing of whether its peer still holds the session now.
//
// A packet's bytes are written (decrypted) only while no view covers them, and become a view
// (`ReceiveBuffer::take_slot`) only afterwards, so each stays its handler's alone.
//
// One loop, one batch receiver; not thread-safe. `ReceiveBuffer` and the context must outlive it.

#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::mesh {

class ReceiveBatch {
 public:
  ReceiveBatch(const ReceiveContext& ctx, ReceiveBuffer& buffer) : ctx_(&ctx), buffer_(&buffer) {}

  // The datagram of `len` bytes at `offset` in slot `slot` of the buffer's current writable slots,
  // from `source`, after it waited `waited_ns` in the socket (0: unknown). It is handled by
  // `finish` at the latest, before the slots are finished.
  void add(size_t slot, size_t offset, size_t len, const wire::PeerAddr& source, uint64_t waited_ns = 0);
  // Handles every datagram added and not yet handled.
  void finish();

 private:
  struct Noted {
    size_t slot = 0;
    size_t offset = 0;
    size_t len = 0;
    wire::PeerAddr source;
    uint64_t node = 0;
    std::shared_ptr<wire::PeerSession> session;
    uint64_t waited_ns = 0;
    bool opened = false;
  };

  void open_noted();

  const ReceiveContext* ctx_;
  ReceiveBuffer* buffer_;
  std::vector<Noted> noted_;
};

}  // namespace qel::mesh
