#include "src/adapter/qel/mesh/servers/request_replies.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/channel/membership.hpp"

#include <utility>

namespace qel::mesh {

namespace {

asio::awaitable<void> finish_send(asio::awaitable<Status<adapter::AdapterError>> send) {
  // A failed reply is not retried: the peer asks again. Its charge was given back by the send.
  (void)co_await std::move(send);
}

}  // namespace

asio::awaitable<Status<adapter::AdapterError>> ReplyPath::send(uint64_t peer, uint16_t subprotocol,
                                                               std::span<const uint8_t> event) const {
  return send_subprotocol(refs(), transport_, peer, subprotocol, event);
}

void ReplyPath::send_detached(uint64_t peer, uint16_t subprotocol, std::span<const uint8_t> event) const {
  // The lookup, the charge and the seal happen here; only the send is left to the task.
  runtime::spawn_detached(finish_send(send(peer, subprotocol, event)));
}

void MembershipAckSender::send_ack(uint64_t peer, uint64_t request_id, bool accepted,
                                   std::optional<wire::MembershipRejectReason> reason) {
  const auto ack = wire::MembershipMessage{wire::MembershipMessage::Ack{request_id, accepted, reason}}.encode();
  if (!ack) return;  // an Ack always encodes; nothing to send if it ever does not
  path_.send_detached(peer, kMembershipSubprotocol, *ack);
}

void IdentityReplySender::send(uint64_t peer, std::vector<uint8_t> event) {
  path_.send_detached(peer, kIdentityProofSubprotocol, event);
}

asio::awaitable<bool> AdmissionReplySender::send(uint64_t peer, std::vector<uint8_t> event) {
  // `event` lives in this frame; it is sealed before the first suspension.
  auto sent = co_await path_.send(peer, kSubnetAdmissionSubprotocol, event);
  co_return sent.ok();
}

}  // namespace qel::mesh
