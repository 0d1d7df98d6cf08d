#pragma once
// What node start hands the node's loops and keeps of them: the tracked task handles, the inbound
// datagram channel (its receiving end waits in a slot until start takes it), the hourly expiry
// loop's sweep table, the shutdown signal and the node's self-reference cell (filled by start).
//
// A value of shared handles: a copy shares them (a copy of the inbound sender is one more sender
// of the channel). Each slot states its own locking.

#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/packet/inbound_datagram.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "src/runtime/take_slot.hpp"
#include "src/runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {

class MeshNode;

// Task handles that node start keeps (the UDP receive loop's among them).
using TrackedTasks = runtime::TakeSlot<std::vector<runtime::JoinHandle<void>>>;

// The receiving end of the inbound datagram channel until node start takes it out.
using InboundReceiverSlot = runtime::TakeSlot<std::optional<runtime::mpsc::Receiver<InboundDatagram>>>;

struct LoopTables {
  std::shared_ptr<TrackedTasks> tracked_tasks;
  std::shared_ptr<InboundReceiverSlot> inbound_receiver;  // holds the receiving end until start
  runtime::mpsc::Sender<InboundDatagram> inbound_sender;   // bounded: 4096 datagrams
  std::shared_ptr<SweepTable> sweep_table;
  runtime::ShutdownSignal shutdown;
  std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;

  // No task, the inbound channel open and its receiver in the slot, the sweep table empty, the
  // shutdown signal clear, the self-reference cell empty.
  static LoopTables create();
};

}  // namespace qel::mesh
