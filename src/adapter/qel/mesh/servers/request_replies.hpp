#pragma once
// The request servers' replies on the wire: each reply is one event sent to the peer on its
// current session with `send_subprotocol` (session lookup, blocked-address check, route header for
// a routed session). Membership Acks go on stream 0x0A00 and are charged its send credit, given
// back when the send fails; identity replies (0x0A01) and admission replies (0x0A02) are charged
// nothing. A peer without a session or at a blocked address gets nothing, and so does a reply
// longer than one packet's event (refused before it is charged or sealed).
//
// Membership and identity replies never wait: the packet is sealed at the call and sent from a
// task of the calling thread's runtime (the receive task that handles the request). Admission
// replies are awaited by the admission task, which learns whether the send succeeded.
//
// Thread-safe. Holds the send tables and the transport, never the node.

#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/identity_server.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/transport.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qel::mesh {

// The send tables and transport a reply leaves through.
class ReplyPath {
 public:
  ReplyPath(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport);

  // `send_subprotocol` to `peer`: sealed at the call, the send awaited.
  asio::awaitable<Status<adapter::AdapterError>> send(uint64_t peer, uint16_t subprotocol,
                                                      std::span<const uint8_t> event) const;
  // The same, the send left to a task of the calling thread's runtime.
  void send_detached(uint64_t peer, uint16_t subprotocol, std::span<const uint8_t> event) const;

 private:
  SendRefs refs() const noexcept { return SendRefs{*sessions_, *address_index_, *book_, *blocked_, self_}; }

  std::shared_ptr<const SessionTable> sessions_;
  std::shared_ptr<const AddressIndex> address_index_;
  std::shared_ptr<const AddressBook> book_;
  std::shared_ptr<const BlockedAddrSet> blocked_;
  uint64_t self_;
  std::shared_ptr<adapter::Transport> transport_;
};

class MembershipAckSender final : public MembershipReplies {
 public:
  explicit MembershipAckSender(ReplyPath path) : path_(std::move(path)) {}
  void send_ack(uint64_t peer, uint64_t request_id, bool accepted,
                std::optional<wire::MembershipRejectReason> reason) override;

 private:
  ReplyPath path_;
};

class IdentityReplySender final : public IdentityReplies {
 public:
  explicit IdentityReplySender(ReplyPath path) : path_(std::move(path)) {}
  void send(uint64_t peer, std::vector<uint8_t> event) override;

 private:
  ReplyPath path_;
};

class AdmissionReplySender final : public AdmissionReplies {
 public:
  explicit AdmissionReplySender(ReplyPath path) : path_(std::move(path)) {}
  asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) override;

 private:
  ReplyPath path_;
};

}  // namespace qel::mesh
