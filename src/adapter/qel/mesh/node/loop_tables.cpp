/*
 * Builds a fresh LoopTables. It opens the bounded inbound datagram channel, parks the receiving
 * end in a take-slot for node start, and keeps the sending end. Every other handle starts empty or
 * clear.
 */
#include "src/adapter/qel/mesh/node/loop_tables.hpp"

#include <utility>

namespace qel::mesh {

LoopTables LoopTables::create() {
  auto [tx, rx] = runtime::mpsc::channel<InboundDatagram>(kInboundDatagramCapacity);
  auto inbound_receiver = std::make_shared<InboundReceiverSlot>();
  (void)inbound_receiver->replace(std::move(rx));
  return LoopTables{
      .tracked_tasks = std::make_shared<TrackedTasks>(),
      .inbound_receiver = std::move(inbound_receiver),
      .inbound_sender = std::move(tx),
      .sweep_table = std::make_shared<SweepTable>(),
      .shutdown = runtime::ShutdownSignal(),
      .self_reference = std::make_shared<SelfReferenceCell<MeshNode>>(),
  };
}

}  // namespace qel::mesh
