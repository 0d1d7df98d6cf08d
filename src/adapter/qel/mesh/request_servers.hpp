#pragma once
// The node's request servers behind one entry: the receive path hands it the events of a packet
// on subprotocols 0x0A00 (channel membership), 0x0A01 (identity proofs) and 0x0A02 (subnet
// admission), and each event goes to its server in order; a failing event never stops the rest.
//
// Thread-safe as the servers are; built once per node, over its tables and its reply senders.

#include "src/adapter/qel/mesh/admission_server.hpp"
#include "src/adapter/qel/mesh/identity_server.hpp"
#include "src/adapter/qel/mesh/membership_context.hpp"
#include "src/adapter/qel/mesh/subprotocol_ids.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qel::mesh {

struct RequestServers {
  MembershipContext membership;
  std::shared_ptr<IdentityServer> identity;
  std::shared_ptr<AdmissionServer> admission;

  // Whether `subprotocol` is one of the three this entry serves.
  static bool serves(uint16_t subprotocol);
  // Handles each event of one packet from `sender`; false (nothing handled) for a subprotocol
  // this entry does not serve. Admission tasks run detached.
  bool dispatch(uint16_t subprotocol, uint64_t sender, std::span<const std::span<const uint8_t>> events) const;
};

}  // namespace qel::mesh
