#include "src/adapter/qel/mesh/migration_sender.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/packet_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

namespace qel::mesh {

uint32_t subprotocol_send_charge(size_t message_len) {
  const uint64_t max = std::numeric_limits<uint32_t>::max();
  const uint64_t len = std::min<uint64_t>(message_len, max);
  return static_cast<uint32_t>(std::min<uint64_t>(len + kSubprotocolSendOverhead, max));
}

std::optional<wire::ReservationGuard> charge_stream_send(const std::shared_ptr<wire::StreamTable>& streams,
                                                         uint64_t stream_id, uint32_t charge) {
  const std::shared_ptr<wire::StreamEntry> entry = streams->get_or_create_stream(stream_id);
  // A reservation of no bytes takes the sequence number (and stamps the stream's activity); the
  // charge itself never waits for credit.
  auto sequence = wire::reserve_stream_credit(streams, stream_id, streams->session_id(), entry->generation(), 0, 1,
                                              false);
  if (!sequence) return std::nullopt;
  sequence->guard.disarm();
  entry->charge_credit(charge);
  return wire::ReservationGuard(streams, stream_id, entry->generation(), sequence->first_sequence, charge);
}

asio::awaitable<Result<size_t, adapter::IoError>> send_migration_message(std::shared_ptr<adapter::Transport> transport,
                                                                          std::shared_ptr<wire::PeerSession> session,
                                                                          wire::PeerAddr to,
                                                                          std::vector<uint8_t> message) {
  // One event with its 4-byte length must fit a packet; a larger message would be a broken
  // contract of the packet builder, so it is refused here, with nothing charged.
  if (message.size() > wire::kMaxPayloadLen - 4) co_return Err{adapter::IoError::os(EMSGSIZE)};
  auto guard = charge_stream_send(session->streams_ptr(), kMigrationSubprotocol, subprotocol_send_charge(message.size()));
  if (!guard) co_return size_t{0};
  wire::SharedBytes datagram;
  {
    wire::PooledBuilder builder = session->pool().acquire();
    const std::span<const uint8_t> event(message);
    datagram = wire::PacketBuilder::build_subprotocol(builder, kMigrationSubprotocol, guard->first_sequence(),
                                                      wire::EventList(&event, 1), 0, kMigrationSubprotocol);
  }
  auto sent = co_await transport->send_to(std::move(datagram), std::move(to));
  if (sent) guard->disarm();  // on failure the guard gives the charge back
  co_return sent;
}

void TransportMigrationOutlet::send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                                    std::vector<uint8_t> message) {
  runtime::spawn_detached([](std::shared_ptr<adapter::Transport> transport, std::shared_ptr<wire::PeerSession> s,
                             wire::PeerAddr addr, std::vector<uint8_t> m) -> asio::awaitable<void> {
    (void)co_await send_migration_message(std::move(transport), std::move(s), std::move(addr), std::move(m));
  }(transport_, std::move(session), to, std::move(message)));
}

}  // namespace qel::mesh
