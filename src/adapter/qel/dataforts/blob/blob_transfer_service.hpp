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
// A request that brings no packet of the answer within `kFetchAnswerWait` is sent again, at most
// `kFetchRequestResends` times; then the fetch fails with `Backend` "transfer: holder did not
// answer (N requests)". Once the answer has begun, a transfer that takes no packet for
// `kFetchStallLimit` fails with `Backend` "transfer: holder stalled: no data for N s", its bytes
// freed. The waits read the runtime's clock.
//
// Holder: `serve_blob_transfer` opens the stream back to the requester (credit 256,000 bytes,
// reliable), sends the header (`Found` with the length, or `NotFound` for any lookup failure,
// including a blob this node does not hold: such a request opens and creates nothing), then the
// blob in 8,000-byte chunks sharing its bytes, drains until the requester has acknowledged
// everything (at most 30 s; a session or stream replaced meanwhile is left alone) and closes the
// stream. A request repeated while its answer is being served (the requester sent it again) is
// ignored.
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
#include "wire/src/mutex.hpp"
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
#include <set>
#include <string>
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
inline constexpr Nanos kFetchAnswerWait = std::chrono::seconds(1);
inline constexpr uint32_t kFetchRequestResends = 3;
inline constexpr Nanos kFetchStallLimit = std::chrono::seconds(5);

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
    uint64_t packets_taken = 0;  // packets that moved the transfer on (taken in order or held)
  };
  using Key = std::pair<uint64_t, uint64_t>;  // (peer, stream id)

  // Sends the request for `hash` on `stream_id`; the failure text when it could not leave.
  asio::awaitable<std::optional<std::string>> send_request(uint64_t peer, uint64_t stream_id, const BlobHash& hash);
  // The transfer's `packets_taken`; none once it has ended.
  std::optional<uint64_t> packets_taken(uint64_t peer, uint64_t stream_id) const;

  // Hands the outcome to the transfer's waiter (dropped when it is gone) and closes its stream.
  void deliver(uint64_t peer, uint64_t stream_id, Pending pending, Outcome outcome);

  const std::weak_ptr<mesh::MeshNode> node_;
  const std::shared_ptr<MeshBlobAdapter> adapter_;
  const std::shared_ptr<mesh::BlobStoreHandle> store_;

  mutable wire::Mutex mu_;
  std::map<Key, Pending> pending_ QEL_GUARDED_BY(mu_);
  std::set<Key> serving_ QEL_GUARDED_BY(mu_);  // answers being sent, by (requester, stream id)
};

}  // namespace qel::dataforts
