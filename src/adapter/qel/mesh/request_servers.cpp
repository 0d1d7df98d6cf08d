/*
 * Hands each event of one packet to the membership, identity-proof or subnet-admission server,
 * chosen by subprotocol. `serves` answers the membership question alone, while `dispatch` loops
 * over the events in order and discards the admission server's per-event result.
 */
#include "src/adapter/qel/mesh/request_servers.hpp"

#include "src/adapter/qel/mesh/membership_server.hpp"

namespace qel::mesh {

bool RequestServers::serves(uint16_t subprotocol) {
  return subprotocol == kMembershipSubprotocol || subprotocol == identity::kIdentityProofSubprotocol ||
         subprotocol == subnet::kSubnetAdmissionSubprotocol;
}

bool RequestServers::dispatch(uint16_t subprotocol, uint64_t sender,
                              std::span<const std::span<const uint8_t>> events) const {
  switch (subprotocol) {
    case kMembershipSubprotocol:
      // Membership events go to a free function over the membership context; the other two
      // subprotocols go to server objects.
      for (const auto event : events) handle_membership_event(membership, sender, event);
      return true;
    case identity::kIdentityProofSubprotocol:
      for (const auto event : events) identity->handle_event(sender, event);
      return true;
    case subnet::kSubnetAdmissionSubprotocol:
      for (const auto event : events) (void)admission->handle_event(sender, event);
      return true;
    default: return false;
  }
}

}  // namespace qel::mesh
