#pragma once
// What a node does with the stream control messages it receives (formats in stream_control.hpp).
// Each takes the events of one packet; an event of the wrong length, or naming a stream the
// session does not hold, is skipped and the others are applied. Nothing is ever answered with an
// error.
//
//   0x0B00 `apply_credit_grants`: for a stream that exists and was not closed in the last 2 s,
//          counts the grant, releases the sent packets below the grant's ack, then acknowledges and
//          refills credit (`StreamEntry::apply_credit_grant`: up to the larger of the grant's
//          consumed total and what the mode counts settled, acknowledged or given up).
//   0x0B01 `rebuild_requested`: the packets the stream's mode hands back for the request, sealed
//          afresh on one builder of the session's pool, for the caller to send in order; the
//          packets the request shows received are released (and their credit comes back).
//   0x0B02 `apply_stream_resets`: a blob-transfer stream id fails the waiting transfer ("transfer:
//          holder reset stream (retransmit exhausted)"), whether or not the stream exists; for an
//          existing stream, a reset (8 bytes) starts its receiving side over
//          (`StreamTable::reset_receive_side`), and a restart (16 bytes) moves its receive point
//          forward to the restart point (`StreamTable::restart_receive_side`; a stream it leaves
//          holding packets is listed in its table, and the receive path releases what became due
//          there after the packet). Returns the streams a restart record named.
//   0x0B03 `apply_ack_ranges`: a well-formed record (see ack_ranges.hpp) for a stream that exists
//          and was not closed in the last 2 s acknowledges its base and its ranges (and their
//          credit comes back).
// Grants, gap reports and acknowledgements wake the node's credit notifier once per packet that
// applied any.
//
// Synchronous; each stream's mode is used under its lock, one stream at a time.

#include "src/adapter/qel/mesh/streams/session_destination.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/shared_bytes.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qel::mesh {

class BlobTransfer;  // core/blob_transfer.hpp

inline constexpr std::string_view kHolderResetText = "transfer: holder reset stream (retransmit exhausted)";

void apply_credit_grants(std::span<const wire::SharedBytes> events, wire::PeerSession& session, runtime::Notify& credit);
std::vector<wire::SharedBytes> rebuild_requested(std::span<const wire::SharedBytes> events, wire::PeerSession& session,
                                                runtime::Notify& credit);
std::vector<std::shared_ptr<wire::StreamEntry>> apply_stream_resets(std::span<const wire::SharedBytes> events,
                                                                    wire::PeerSession& session, uint64_t sender,
                                                                    BlobTransfer* transfers);
void apply_ack_ranges(std::span<const wire::SharedBytes> events, wire::PeerSession& session, runtime::Notify& credit);

// Where the resends for a request that came from `source` go: the sender's session entry when its
// address is `source` (with its route), else `source` itself, unrouted.
SessionDestination resend_destination(const SessionTable& sessions, uint64_t sender, const wire::PeerAddr& source);

}  // namespace qel::mesh
