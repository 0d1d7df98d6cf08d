#pragma once
// The requester's side of one blob transfer: the packets of the transfer stream, taken in their
// stream order, become the blob.
//
// Packets are held by sequence: one below the next expected, one 1,024 or more ahead of it, or a
// sequence already held is dropped. In order, the first event is the header (`NotFound` ends the
// transfer "transfer: holder NotFound"; a length above 16 MiB "transfer: total_len {} exceeds
// cap"; a header that does not decode "transfer: bad header: {}"), and every later event is
// appended ("transfer: holder sent more than total_len" past the announced length). The transfer
// completes when the length is reached (at once for 0): the bytes hash to the requested hash, or
// `HashMismatch` with both. After its outcome the transfer takes nothing more.
// Not locked: its owner (the pending-transfer table) guards it.

#include "src/adapter/qel/dataforts/blob/blob_error.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace qel::dataforts {

inline constexpr uint64_t kTransferReorderWindow = 1024;
inline constexpr uint64_t kMaxTransferLen = 16'777'216;
inline constexpr std::size_t kTransferChunk = 8000;

class TransferAssembly {
 public:
  using Outcome = Result<wire::SharedBytes, BlobError>;

  TransferAssembly(BlobHash expected, uint64_t peer) : expected_(expected), peer_(peer) {}

  // One packet of the stream; the transfer's outcome once it has one (and only that once).
  std::optional<Outcome> on_packet(uint64_t sequence, std::span<const wire::SharedBytes> events);

  uint64_t peer() const noexcept { return peer_; }
  uint64_t next_seq() const noexcept { return next_seq_; }
  std::size_t held_packets() const noexcept { return held_.size(); }
  std::optional<uint64_t> total_len() const noexcept { return total_len_; }

 private:
  // One event in order; an outcome when it ends the transfer.
  std::optional<Outcome> take(const wire::SharedBytes& event);
  Outcome complete();

  const BlobHash expected_;
  const uint64_t peer_;
  std::optional<uint64_t> total_len_;
  std::vector<uint8_t> buffer_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::vector<wire::SharedBytes>> held_;
  bool done_ = false;
};

// The slices [k·8000, min(len, (k+1)·8000)) a holder sends a blob in, sharing its bytes.
std::vector<wire::SharedBytes> transfer_chunks(const wire::SharedBytes& blob);

}  // namespace qel::dataforts
