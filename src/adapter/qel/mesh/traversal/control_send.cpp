/*
 * Sends one control event on a peer's session, either awaited through `control_send` or run
 * detached through `spawn_control_send`, which moves its arguments into the task so they outlive
 * the caller.
 */
#include "src/adapter/qel/mesh/traversal/control_send.hpp"

#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"

#include <utility>

namespace qel::mesh {

asio::awaitable<void> control_send(std::shared_ptr<wire::PeerSession> session,
                                   std::shared_ptr<adapter::Transport> transport, uint16_t subprotocol,
                                   wire::SharedBytes payload, wire::PeerAddr to) {
  // A null session ends the task without sending anything, and the send's result is discarded
  // either way.
  if (!session) co_return;
  (void)co_await send_single_event(*session, std::move(transport), subprotocol, payload.span(), to);
}

void spawn_control_send(std::shared_ptr<wire::PeerSession> session, std::shared_ptr<adapter::Transport> transport,
                        uint16_t subprotocol, wire::SharedBytes payload, wire::PeerAddr to) {
  runtime::spawn_detached(
      control_send(std::move(session), std::move(transport), subprotocol, std::move(payload), to));
}

}  // namespace qel::mesh
