#pragma once
// The receive branches of the stream control ids (formats in stream_control.hpp, what each does in
// stream_control_receive.hpp):
//   0x0B00 CreditGrant        -> `apply_credit_grants`
//   0x0B01 RetransmitRequest  -> `rebuild_requested`; the packets go out again, in order, from a
//                                task of their own to `resend_destination` (the sender's session
//                                address when the request came from it, else where it came from)
//   0x0B02 StreamReset        -> `apply_stream_resets` (a waiting blob transfer fails)
//   0x0B03 AckRanges          -> `apply_ack_ranges`
// Installed at node build; every handler runs on the receive task and never waits.

#include "src/adapter/qel/mesh/packet/receive_tables.hpp"

namespace qel::mesh {

void install_stream_control_handlers(ReceiveHandlerSlot& slot);

}  // namespace qel::mesh
