#pragma once
// The node's request servers behind one entry: the receive path hands it the events of a packet
// on subprotocols 0x0A00 (channel membership), 0x0A01 (identity proofs) and 0x0A02 (subnet
// admission), and each event goes to its server in order; a failing event never stops the rest.
//
// Thread-safe as the servers are; built once per node, over its tables and its reply senders.

#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/identity_server.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/transport.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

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
  // One event of such a packet; false for a subprotocol this entry does not serve.
  bool dispatch_event(uint16_t subprotocol, uint64_t sender, std::span<const uint8_t> event) const;
};

// The receive branch of the three subprotocols: each event of a packet goes to its server.
class RequestServersHandler final : public InboundHandler {
 public:
  explicit RequestServersHandler(std::shared_ptr<const RequestServers> servers) : servers_(std::move(servers)) {}
  void handle(const InboundMessage& message, const PacketContext& packet) override;

 private:
  std::shared_ptr<const RequestServers> servers_;
};


}  // namespace qel::mesh
