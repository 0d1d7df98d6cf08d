#pragma once
// What the inbound dispatcher hands on, and to whom: the branch of each subprotocol id that has a
// receive handler, the message a branch gets with its packet context, and the seams through which the node's subsystems
// take the messages of their ids and account packets to their streams.
//
// A branch's handler runs synchronously on the receive task that accepted the packet (both receive
// loops may run handlers at once, also for one peer): it must not block or wait, and it never
// answers the sender with an error. Handlers are installed before the node starts (the receive
// loops copy them when they are spawned); a branch without a handler drops its packets.

#include "wire/src/clock.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::adapter {
class Transport;
}  // namespace qel::adapter

namespace qel::mesh {

// One per subprotocol id with a receive handler, in id order.
enum class InboundBranch : uint8_t {
  EventData,               // 0x0000
  Migration,               // 0x0500
  Membership,              // 0x0A00
  IdentityProof,           // 0x0A01
  SubnetAdmission,         // 0x0A02
  CreditGrant,             // 0x0B00
  RetransmitRequest,       // 0x0B01
  StreamReset,             // 0x0B02
  AckRanges,               // 0x0B03
  CapabilityAnnouncement,  // 0x0C00
  AdjacencyReport,         // 0x0C01
  SensingInterest,         // 0x0C02: only from a non-zero sender, and only with sensing enabled
  SensingDelivery,         // 0x0C03
  OrgCapability,           // 0x0C04
  ObservedAddress,         // 0x0D00
  Traversal,               // 0x0D01
  Replication,             // 0x0E00
  FirstPluggable,          // 0x0F00
  SecondPluggable,         // 0x1000
  BlobFetch,               // 0x1100
};
inline constexpr size_t kInboundBranchCount = 20;

// The branch of `subprotocol`, or none for an id without a receive handler.
std::optional<InboundBranch> inbound_branch(uint16_t subprotocol) noexcept;
uint16_t branch_subprotocol(InboundBranch branch) noexcept;
std::string_view branch_name(InboundBranch branch) noexcept;

// The events of one packet in order, each a view into the packet's one decrypted buffer.
using InboundEvents = std::vector<wire::SharedBytes>;

struct InboundMessage {
  const wire::PacketHeader& header;  // as received
  const wire::PeerAddr& source;      // where the datagram came from
  uint64_t sender;                   // the peer's node id
  const std::shared_ptr<wire::PeerSession>& session;
  InboundEvents& events;  // never empty; a handler may move events out, the rest is released after it
};

// What every handler gets besides its message: this node's id, its clock and its socket. Views of
// the receive task's own values, valid during the call. Anything else a handler uses it captures
// when the node installs it.
struct PacketContext {
  uint64_t node_id;
  const Clock& clock;
  const std::shared_ptr<adapter::Transport>& transport;
};

class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  virtual void handle(const InboundMessage& message, const PacketContext& packet) = 0;
};

// A handler and the branch it serves, as a subsystem hands its handlers to the node to install.
struct BranchHandler {
  InboundBranch branch;
  std::shared_ptr<InboundHandler> handler;
};

// What the stream receive accounting decides for a packet on a stream.
enum class ReceiveVerdict : uint8_t {
  Deliver = 0,
  Hold = 1,  // out of order: kept in the stream's reorder buffer until its turn
  Drop = 2,
};

struct ReceiveOutcome {
  ReceiveVerdict verdict = ReceiveVerdict::Deliver;
  uint64_t session_id = 0;   // the session the accounting saw
  uint64_t incarnation = 0;  // the stream entry it accounted to
  friend bool operator==(const ReceiveOutcome&, const ReceiveOutcome&) = default;
};

class StreamReceiveAccounting {
 public:
  virtual ~StreamReceiveAccounting() = default;
  // `datagram_size`: the decrypted payload length + 84 (the datagram's size on the wire).
  // `charge`: count the datagram against the stream's receive credit.
  // `session`: shared, since a credit grant the check queues keeps the session until it is sent.
  virtual ReceiveOutcome check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                               const std::shared_ptr<wire::PeerSession>& session, const PacketContext& packet) = 0;
};

struct InboundHandlers {
  std::array<std::shared_ptr<InboundHandler>, kInboundBranchCount> branches;  // null: dropped
  std::shared_ptr<StreamReceiveAccounting> accounting;  // null: `stream_receive_check`

  const std::shared_ptr<InboundHandler>& operator[](InboundBranch b) const noexcept {
    return branches[static_cast<size_t>(b)];
  }
  std::shared_ptr<InboundHandler>& operator[](InboundBranch b) noexcept { return branches[static_cast<size_t>(b)]; }
};

}  // namespace qel::mesh
