#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/runtime/runtime.hpp"

#include <memory>
#include <utility>

namespace qel::mesh {

namespace {

class CreditGrantBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    apply_credit_grants(m.events, *m.session, *ctx.streams.credit);
  }
};

class RetransmitRequestBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    std::vector<wire::SharedBytes> datagrams = rebuild_requested(m.events, *m.session);
    if (datagrams.empty()) return;
    const SessionDestination to = resend_destination(*ctx.sessions.table, m.sender, m.source);
    runtime::spawn_detached(resend_datagrams_task(to.route(ctx.node_id), to.addr, ctx.transport, std::move(datagrams),
                                                  ctx.sends.counters));
  }
};

class StreamResetBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    const std::shared_ptr<BlobTransferState> transfers = ctx.streams.blob_transfers->get();
    apply_stream_resets(m.events, *m.session, transfers.get());
  }
};

class AckRangesBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    apply_ack_ranges(m.events, *m.session, *ctx.streams.credit);
  }
};

}  // namespace

void install_stream_control_handlers(ReceiveHandlerSlot& slot) {
  slot.install_inbound(InboundBranch::CreditGrant, std::make_shared<CreditGrantBranch>());
  slot.install_inbound(InboundBranch::RetransmitRequest, std::make_shared<RetransmitRequestBranch>());
  slot.install_inbound(InboundBranch::StreamReset, std::make_shared<StreamResetBranch>());
  slot.install_inbound(InboundBranch::AckRanges, std::make_shared<AckRangesBranch>());
}

}  // namespace qel::mesh
