/*
 * Sends one migration message as the only event of a single-event packet of the migration
 * subprotocol. The send is either awaited by a caller through `send_migration_message`, or runs
 * from a detached task in `TransportMigrationOutlet::send`, whose result is discarded.
 */
#include "src/adapter/qel/mesh/delivery/migration_sender.hpp"

#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"

#include <span>
#include <utility>

namespace qel::mesh {

asio::awaitable<Result<size_t, adapter::IoError>> send_migration_message(std::shared_ptr<adapter::Transport> transport,
                                                                          std::shared_ptr<wire::PeerSession> session,
                                                                          wire::PeerAddr to,
                                                                          std::vector<uint8_t> message) {
  // One event must fit a packet; a larger message is a handler's fault, not the node's: the
  // single-event send refuses it with nothing charged.
  co_return co_await send_single_event(*session, std::move(transport), kMigrationSubprotocol, std::span(message),
                                       std::move(to));
}

void TransportMigrationOutlet::send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                                    std::vector<uint8_t> message) {
  // The values enter as parameters of a capture-less lambda coroutine. Parameters are moved into
  // the coroutine frame, while captures would live in the temporary closure, which is destroyed
  // once `spawn_detached` returns. Copying `transport_` keeps the transport alive for the task.
  runtime::spawn_detached([](std::shared_ptr<adapter::Transport> transport, std::shared_ptr<wire::PeerSession> s,
                             wire::PeerAddr addr, std::vector<uint8_t> m) -> asio::awaitable<void> {
    (void)co_await send_migration_message(std::move(transport), std::move(s), std::move(addr), std::move(m));
  }(transport_, std::move(session), to, std::move(message)));
}

}  // namespace qel::mesh
