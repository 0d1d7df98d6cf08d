/*
 * Routes request events on the membership, identity and admission subprotocols to their servers.
 * Both `dispatch` and the receive branch go through `dispatch_event`, one event at a time in
 * packet order. Whatever a server returns is dropped here.
 */
#include "src/adapter/qel/mesh/servers/request_servers.hpp"

#include "src/adapter/qel/mesh/servers/membership_server.hpp"
#include "src/adapter/qel/mesh/servers/request_replies.hpp"

namespace qel::mesh {

bool RequestServers::serves(uint16_t subprotocol) {
  return subprotocol == kMembershipSubprotocol || subprotocol == kIdentityProofSubprotocol ||
         subprotocol == kSubnetAdmissionSubprotocol;
}

bool RequestServers::dispatch(uint16_t subprotocol, uint64_t sender,
                              std::span<const std::span<const uint8_t>> events) const {
  if (!serves(subprotocol)) return false;
  // Each event is handled even after an earlier one failed; true only says the subprotocol was
  // served.
  for (const auto event : events) dispatch_event(subprotocol, sender, event);
  return true;
}

bool RequestServers::dispatch_event(uint16_t subprotocol, uint64_t sender, std::span<const uint8_t> event) const {
  switch (subprotocol) {
    case kMembershipSubprotocol: handle_membership_event(membership, sender, event); return true;
    case kIdentityProofSubprotocol: identity->handle_event(sender, event); return true;
    case kSubnetAdmissionSubprotocol: (void)admission->handle_event(sender, event); return true;
    default: return false;
  }
}

// No `serves` check here: an event on any other subprotocol falls to the default of
// `dispatch_event` and is ignored.
void RequestServersHandler::handle(const InboundMessage& message, const PacketContext&) {
  for (const wire::SharedBytes& event : message.events) {
    servers_->dispatch_event(message.header.subprotocol, message.sender, event.span());
  }
}

}  // namespace qel::mesh
