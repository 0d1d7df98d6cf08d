/*
 * Wraps the four stream control receive functions as inbound handlers, one per branch, each
 * holding its own copy of the shared table handles. The dispatcher calls handle with a decoded
 * message, and each handler applies it synchronously. Only the retransmit branch hands work to a
 * detached task, so the receive task never waits on the transport.
 */
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/runtime/runtime.hpp"

#include <memory>
#include <utility>

namespace qel::mesh {

namespace {

class CreditGrantBranch final : public InboundHandler {
 public:
  explicit CreditGrantBranch(StreamControlRefs refs) : refs_(std::move(refs)) {}
  void handle(const InboundMessage& m, const PacketContext&) override {
    apply_credit_grants(m.events, *m.session, *refs_.streams.credit);
  }

 private:
  const StreamControlRefs refs_;
};

class RetransmitRequestBranch final : public InboundHandler {
 public:
  explicit RetransmitRequestBranch(StreamControlRefs refs) : refs_(std::move(refs)) {}
  void handle(const InboundMessage& m, const PacketContext& packet) override {
    // The acknowledgement part of each request is already applied inside rebuild_requested, so an
    // empty result only means there is nothing to resend.
    std::vector<wire::SharedBytes> datagrams = rebuild_requested(m.events, *m.session, *refs_.streams.credit);
    if (datagrams.empty()) return;
    // Routed only when the request came from the sender's recorded session address; otherwise the
    // datagrams go straight back to the packet's source.
    const SessionDestination to = resend_destination(*refs_.sessions.table, m.sender, m.source);
    // Detached: failures are skipped inside the task and nothing is reported; packet.node_id
    // supplies the route header's source.
    runtime::spawn_detached(resend_datagrams_task(to.route(packet.node_id), to.addr, packet.transport,
                                                  std::move(datagrams), refs_.sends.counters));
  }

 private:
  const StreamControlRefs refs_;
};

class StreamResetBranch final : public InboundHandler {
 public:
  explicit StreamResetBranch(StreamControlRefs refs) : refs_(std::move(refs)) {}
  void handle(const InboundMessage& m, const PacketContext&) override {
    std::vector<std::shared_ptr<wire::StreamEntry>> restarted;
    // The blob-transfer slot may hold nothing; a null pointer makes apply_stream_resets skip
    // failing transfers.
    refs_.blob_transfers->with([&](const std::shared_ptr<BlobTransfer>& transfers) {
      restarted = apply_stream_resets(m.events, *m.session, m.sender, transfers.get());
    });
    // The sender repeats a restart until it hears the receive point there: a grant tells it.
    for (const auto& stream : restarted) {
      // Only reliable streams with receive accounting owe a grant; it is recorded against the
      // packet's source.
      if (stream->receive_accounting() != 0 && stream->reliable()) refs_.streams.grants->record(m.session, stream, m.source);
    }
  }

 private:
  const StreamControlRefs refs_;
};

class AckRangesBranch final : public InboundHandler {
 public:
  explicit AckRangesBranch(StreamControlRefs refs) : refs_(std::move(refs)) {}
  void handle(const InboundMessage& m, const PacketContext&) override {
    apply_ack_ranges(m.events, *m.session, *refs_.streams.credit);
  }

 private:
  const StreamControlRefs refs_;
};

}  // namespace

std::array<BranchHandler, 4> stream_control_handlers(const StreamControlRefs& refs) {
  return {{
      {InboundBranch::CreditGrant, std::make_shared<CreditGrantBranch>(refs)},
      {InboundBranch::RetransmitRequest, std::make_shared<RetransmitRequestBranch>(refs)},
      {InboundBranch::StreamReset, std::make_shared<StreamResetBranch>(refs)},
      {InboundBranch::AckRanges, std::make_shared<AckRangesBranch>(refs)},
  }};
}

}  // namespace qel::mesh
