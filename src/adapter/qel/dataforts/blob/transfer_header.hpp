#pragma once
// The first event on a blob-transfer stream, in the compact record encoding: `Found` is the
// variant index 0 then the blob's length as a varint; `NotFound` is the single byte 1. Every later
// event on the stream is raw blob bytes, in order.

#include "wire/src/codec/record.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::dataforts {

struct TransferHeader {
  std::optional<uint64_t> total_len;  // Found: the blob's length; none: NotFound

  static TransferHeader found(uint64_t len) { return {len}; }
  static TransferHeader not_found() { return {std::nullopt}; }

  std::vector<uint8_t> encode() const;
  // The header an event holds: the variant index (a varint that fits 32 bits), then for `Found`
  // the length. Failures are the record reader's texts, or "unknown header variant {}". Bytes
  // after the header are not read.
  static Result<TransferHeader, std::string> decode(std::span<const uint8_t> event);

  friend bool operator==(const TransferHeader&, const TransferHeader&) = default;
};

}  // namespace qel::dataforts
