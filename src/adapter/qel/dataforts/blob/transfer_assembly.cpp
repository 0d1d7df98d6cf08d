/*
 * Rebuilds one blob from a sequenced stream: on_packet parks packets by sequence and drains the
 * consecutive run from next_seq_, passing each event to take, which decodes the first as the
 * header and appends the rest to buffer_; complete checks the hash. The first outcome sets done_,
 * after which nothing more is taken. transfer_chunks splits a blob on the sending side.
 */
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"

#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::dataforts {

std::optional<TransferAssembly::Outcome> TransferAssembly::on_packet(uint64_t sequence,
                                                                     std::span<const wire::SharedBytes> events) {
  if (done_) return std::nullopt;
  // The window is [next_seq_, next_seq_ + 1024): with next_seq_ 5, sequence 1028 is held and 1029
  // dropped; saturating_add keeps the upper bound from wrapping.
  if (sequence < next_seq_ || sequence >= wire::saturating_add(next_seq_, kTransferReorderWindow)) return std::nullopt;
  if (!held_.try_emplace(sequence, events.begin(), events.end()).second) return std::nullopt;
  while (!held_.empty() && held_.begin()->first == next_seq_) {
    // Moved out so the entry can be erased; the loop then looks for the new next_seq_ among the
    // parked packets.
    const std::vector<wire::SharedBytes> packet = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    next_seq_ = wire::saturating_inc(next_seq_);
    for (const wire::SharedBytes& event : packet) {
      if (auto outcome = take(event)) {
        done_ = true;
        held_.clear();
        return outcome;
      }
    }
  }
  return std::nullopt;
}

std::optional<TransferAssembly::Outcome> TransferAssembly::take(const wire::SharedBytes& event) {
  if (!total_len_) {
    auto header = TransferHeader::decode(event.span());
    if (!header) return Outcome(BlobError::backend("transfer: bad header: " + header.error()));
    if (!header->total_len) return Outcome(BlobError::not_found("transfer: holder NotFound"));
    if (*header->total_len > kMaxTransferLen) {
      return Outcome(BlobError::backend(fmt::format("transfer: total_len {} exceeds cap", *header->total_len)));
    }
    total_len_ = header->total_len;
    buffer_.reserve(static_cast<std::size_t>(*total_len_));
    if (*total_len_ == 0) return complete();
    return std::nullopt;
  }
  if (buffer_.size() + event.size() > *total_len_) {
    return Outcome(BlobError::backend("transfer: holder sent more than total_len"));
  }
  buffer_.insert(buffer_.end(), event.span().begin(), event.span().end());
  if (buffer_.size() == *total_len_) return complete();
  return std::nullopt;
}

TransferAssembly::Outcome TransferAssembly::complete() {
  const BlobHash got = wire::blake3(buffer_);
  if (got != expected_) return BlobError::hash_mismatch(expected_, got);
  return wire::SharedBytes::copy_of(buffer_);
}

std::vector<wire::SharedBytes> transfer_chunks(const wire::SharedBytes& blob) {
  std::vector<wire::SharedBytes> out;
  // For example, 20,000 bytes give slices of 8000, 8000 and 4000 bytes at 0, 8000 and 16000; an
  // empty blob gives no slices.
  for (std::size_t at = 0; at < blob.size(); at += kTransferChunk) {
    out.push_back(blob.slice(at, std::min(kTransferChunk, blob.size() - at)));
  }
  return out;
}

}  // namespace qel::dataforts
