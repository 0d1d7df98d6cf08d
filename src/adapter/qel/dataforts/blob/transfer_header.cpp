/*
 * Encodes and decodes the transfer header: variant 1 alone for NotFound, or variant 0 then a
 * varint length for Found.
 */
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"

#include <fmt/format.h>

namespace qel::dataforts {

std::vector<uint8_t> TransferHeader::encode() const {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  if (!total_len) {
    w.put_variant(1);
    return out;
  }
  w.put_variant(0);
  w.put_varint(*total_len);
  return out;
}

Result<TransferHeader, std::string> TransferHeader::decode(std::span<const uint8_t> event) {
  wire::RecordReader r(event);
  auto variant = r.read_variant();
  if (!variant) return variant.error().text();
  if (*variant == 1) return not_found();
  // Checked after the NotFound case, so any index other than 0 or 1 is refused before a length is
  // read.
  if (*variant != 0) return fmt::format("unknown header variant {}", *variant);
  auto len = r.read_varint();
  if (!len) return len.error().text();
  return found(*len);
}

}  // namespace qel::dataforts
