#pragma once
// The receive branches of the stream control ids (formats in stream_control.hpp, what each does in
// stream_control_receive.hpp):
//   0x0B00 CreditGrant        -> `apply_credit_grants`
//   0x0B01 RetransmitRequest  -> `rebuild_requested`; the packets go out again, in order, from a
//                                task of their own to `resend_destination` (the sender's session
//                                address when the request came from it, else where it came from)
//   0x0B02 StreamReset        -> `apply_stream_resets` (a waiting blob transfer fails); a stream
//                                a restart record moved on owes its sender a grant, queued here
//   0x0B03 AckRanges          -> `apply_ack_ranges`
// The node installs them at build; every handler runs on the receive task and never waits.

#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/core/handler_slot.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/streams/send_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"

#include <array>
#include <memory>

namespace qel::mesh {

struct NodeTables;

// What the four handlers use besides their message. A value of shared handles.
struct StreamControlRefs {
  StreamTables streams;
  SessionTables sessions;
  SendTables sends;
  std::shared_ptr<HandlerSlot<BlobTransfer>> blob_transfers;  // the delivery tables' seam

  static StreamControlRefs of(const NodeTables& tables);
};

// The handlers of the four stream control branches, each holding `refs`, for the node to install.
std::array<BranchHandler, 4> stream_control_handlers(const StreamControlRefs& refs);

}  // namespace qel::mesh
