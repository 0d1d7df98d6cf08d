#include "src/adapter/qel/dataforts/blob/blob_error.hpp"

#include "wire/src/hex.hpp"

#include <fmt/format.h>

namespace qel::dataforts {

std::string blob_uri(const BlobHash& hash) { return "mesh://" + wire::hex_encode(hash); }

// Picks the message by `kind` and reads only the fields that kind fills, so `detail`, the hashes,
// the range or `version` are ignored by the other kinds.
std::string BlobError::text() const {
  switch (kind) {
    case Kind::HashMismatch:
      return fmt::format("blob hash mismatch (expected {}, got {})", wire::hex_encode(expected), wire::hex_encode(got));
    case Kind::SchemeNotSupported: return fmt::format("blob scheme not supported: {}", detail);
    case Kind::NotFound: return fmt::format("blob not found: {}", detail);
    case Kind::Backend: return fmt::format("blob backend error: {}", detail);
    case Kind::Cancelled: return "blob fetch cancelled";
    case Kind::RefVersion: return fmt::format("blob ref version {} not supported", version);
    case Kind::RefDecode: return fmt::format("blob ref decode failed: {}", detail);
    case Kind::AdapterNotConfigured:
      return "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id";
    case Kind::AdapterNotRegistered: return fmt::format("blob adapter \"{}\" not registered", detail);
    case Kind::OpUnauthorized: return fmt::format("blob op unauthorized: {}", detail);
    case Kind::ChunkTooShort:
      // The range prints half-open: start 0, end 8000 and returned 5000 read "requested bytes [0,
      // 8000); backend returned 5000 bytes".
      return fmt::format("blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes",
                         wire::hex_encode(expected), start, end, returned);
  }
  // Reached only for a `kind` value outside the enumerators, which the switch does not cover.
  return "blob error";
}

}  // namespace qel::dataforts
