#pragma once
// Blob fetch requests (subprotocol 0x1100): each event asks this node to send one blob back on the
// request's stream, and starts one holder task of the blob transfer state for it.
//
// An event is the request variant (a record-encoding varint, which must be 0) followed by the
// 32-byte blob hash; bytes after the hash are ignored. A packet without events, without a blob
// transfer state or from an unknown sender (node id 0) is dropped; an event that does not parse,
// or that arrives once the blob store is gone, is skipped.
//
// Holder tasks are bounded (blob_holders.hpp): a request above the node's bounds is dropped and
// counted. Serving itself is the transfer state's work.

#include "src/adapter/qel/mesh/delivery/blob_holders.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace qel::mesh {

// The blob hash a fetch request names, or none when the event is not a variant-0 request.
std::optional<BlobHash> parse_blob_fetch_request(std::span<const uint8_t> event);

// The 0x1100 branch: starts a holder task per acceptable request of `sender`, answering on the
// request's stream. Must run on a thread of the node's runtime (the tasks are spawned there).
void serve_blob_fetch_requests(const wire::PacketHeader& header, std::span<const wire::SharedBytes> events,
                               uint64_t sender, const DeliveryRefs& ctx);

}  // namespace qel::mesh
