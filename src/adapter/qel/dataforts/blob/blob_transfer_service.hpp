#pragma once
// Blob transfer between nodes, both sides, as the node's blob-transfer service.
//
// Requester: `fetch` picks a fresh blob-transfer stream id, registers the transfer under (holder,
// stream id), sends the request (subprotocol 0x1100, the hash) on that stream and waits for the
// outcome at most `limit` (`Cancelled` when it passes; the transfer is then dropped). Chunks of the
// holder's answer arrive through `on_transfer_chunk` and are reassembled by a `TransferAssembly`;
// the outcome ends the transfer, and a stream reset by the holder ends it with "transfer: holder
// reset stream (retransmit exhausted)". Packets and resets from any other peer than the holder,
// or for a stream id nothing waits on, are ignored. Every end removes the transfer and closes its
// stream.
//
// Holder: `serve_blob_transfer` opens the stream back to the requester (credit 256,000 bytes,
// reliable), sends the header (`Found` with the length, or `NotFound` for any lookup failure,
// including a blob this node does not hold: such a request opens and creates nothing), then the
// blob in 8,000-byte chunks sharing its bytes, drains until the requester has acknowledged
// everything (at most 30 s; a session or stream replaced meanwhile is left alone) and closes the
// stream.
//
// `install` puts the service into the node's blob-transfer slots; the service holds the node
// weakly. Thread-safe: the pending transfers are behind one mutex, never held across a wait, a
// hash check or a delivery. `fetch` and `serve_blob_transfer` run on the node's runtime.

#include "src/adapter/qel/dataforts/blob/blob_error.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/runtime/oneshot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qel::mesh {
class MeshNode;
}

namespace qel::dataforts {

inline constexpr uint32_t kTransferStreamCredit = 256'000;
inline constexpr uint64_t kTransferSendRetries = 64;
inline constexpr Nanos kTransferDrainLimit = std::chrono::seconds(30);
inline constexpr Nanos kTransferDrainPoll = std::chrono::milliseconds(2);

// The holder's answer stream: credit 256,000 bytes, weight 1, reliable, through the router.
mesh::StreamConfig transfer_stream_config();

// The 0x1100 request for `hash`: variant 0, then the 32 hash bytes.
std::vector<uint8_t> encode_transfer_request(const BlobHash& hash);

class BlobTransferService final : public mesh::BlobTransfer,
                                  public std::enable_shared_from_this<BlobTransferService> {
 public:
  using Outcome = TransferAssembly::Outcome;

  BlobTransferService(std::weak_ptr<mesh::MeshNode> node, std::shared_ptr<MeshBlobAdapter> adapter);

  // Makes this the node's blob-transfer service (both the chunk and the reset side).
  void install();

  // Fetches blob `hash` from `peer` (see above).
  asio::awaitable<Outcome> fetch(uint64_t peer, BlobHash hash, Nanos limit);

  // Registers a transfer from `peer` on `stream_id` (whose packets start at sequence 0, as every
  // stream's do); the receiving end of its outcome. None (nothing registered) when one is
  // registered there already.
  std::optional<runtime::oneshot::Receiver<Outcome>> expect(uint64_t peer, uint64_t stream_id, BlobHash hash);
  // Ends the transfer from `peer` on `stream_id` with `outcome` (see above); nothing without one.
  void finish_transfer(uint64_t peer, uint64_t stream_id, Outcome outcome);
  std::size_t pending() const;
  bool has_transfer(uint64_t peer, uint64_t stream_id) const;

  void on_transfer_chunk(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                         std::span<const wire::SharedBytes> events) override;
  void finish_transfer(uint64_t peer, uint64_t stream_id, std::string_view failure) override;
  std::shared_ptr<mesh::BlobStoreHandle> blob_store() const override;
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<mesh::BlobStoreHandle> store, uint64_t requester,
                                            uint64_t stream_id, BlobHash hash) override;

 private:
  struct Pending {
    TransferAssembly assembly;
    std::optional<runtime::oneshot::Sender<Outcome>> waiter;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // (peer, stream id)

  // Hands the outcome to the transfer's waiter (dropped when it is gone) and closes its stream.
  void deliver(uint64_t peer, uint64_t stream_id, Pending pending, Outcome outcome);

  const std::weak_ptr<mesh::MeshNode> node_;
  const std::shared_ptr<MeshBlobAdapter> adapter_;
  const std::shared_ptr<mesh::BlobStoreHandle> store_;

  mutable std::mutex mu_;
  std::map<Key, Pending> pending_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::dataforts
