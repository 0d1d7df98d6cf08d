#pragma once
// The blob transfer state the storage subsystem installs in the node: the requester side of blob
// transfers (chunks arriving on blob-transfer streams, and the end of a transfer whose stream the
// peer reset) and the holder side (serving a fetch request). The node holds it in its delivery
// tables (`blob_transfer`) and calls it from the receive path; the state holds the node's blob
// store weakly, so a fetch request that arrives after the store went away is dropped.
//
// Thread-safety: implementations accept concurrent calls from both receive tasks.

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qel::mesh {

using BlobHash = std::array<uint8_t, 32>;

// The node's blob store as the transfer state holds it; defined by the storage subsystem.
class BlobStoreHandle {
 public:
  virtual ~BlobStoreHandle() = default;
};

class BlobTransfer {
 public:
  virtual ~BlobTransfer() = default;

  // Events of one packet from `peer` on blob-transfer stream `stream_id` with stream sequence
  // `sequence`.
  virtual void on_transfer_chunk(uint64_t peer, uint64_t stream_id, uint64_t sequence, std::span<const wire::SharedBytes> events) = 0;

  // `peer` reset blob-transfer stream `transfer_id`: the transfer it serves this node on that stream
  // fails with `failure`.
  virtual void finish_transfer(uint64_t peer, uint64_t transfer_id, std::string_view failure) = 0;

  // The blob store while it lives, else null.
  virtual std::shared_ptr<BlobStoreHandle> blob_store() const = 0;

  // The holder task of one fetch request: sends blob `hash` from `store` to `requester`, answering
  // on the request's stream `stream_id`. Runs as a task of its own; the node does not await it.
  virtual asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle> store, uint64_t requester,
                                                    uint64_t stream_id, BlobHash hash) = 0;
};

}  // namespace qel::mesh
