#include "src/adapter/qel/mesh/traversal/control_send.hpp"

#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <utility>

namespace qel::mesh {

asio::awaitable<void> control_send(std::shared_ptr<wire::PeerSession> session,
                                   std::shared_ptr<adapter::Transport> transport, uint16_t subprotocol,
                                   wire::SharedBytes payload, wire::PeerAddr to) {
  if (!session || payload.size() > kMaxSingleEvent) co_return;
  wire::StreamReservation claim = wire::charge_stream_credit(session->streams_ptr(), subprotocol,
                                                             send_credit_charge(subprotocol, payload.size()));
  wire::SharedBytes datagram = seal_one(*session, subprotocol, claim.first_sequence, subprotocol, payload.span());
  auto sent = co_await transport->send_to(std::move(datagram), to);
  if (sent) claim.guard.disarm();  // else the guard gives the charge back as the frame ends
}

void spawn_control_send(std::shared_ptr<wire::PeerSession> session, std::shared_ptr<adapter::Transport> transport,
                        uint16_t subprotocol, wire::SharedBytes payload, wire::PeerAddr to) {
  runtime::spawn_detached(
      control_send(std::move(session), std::move(transport), subprotocol, std::move(payload), to));
}

}  // namespace qel::mesh
