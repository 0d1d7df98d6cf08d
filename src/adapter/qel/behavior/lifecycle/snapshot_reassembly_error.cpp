/*
 * Renders a reassembly error in its structural form: the variant name, then a, b and c under their
 * field names for variants that carry them.
 */
#include "src/adapter/qel/behavior/lifecycle/snapshot_reassembly_error.hpp"

#include <fmt/format.h>

namespace qel::lifecycle {

std::string SnapshotReassemblyError::text() const {
  switch (kind) {
    case Kind::ZeroTotalChunks: return "ZeroTotalChunks";
    case Kind::ChunkIndexOutOfRange:
      // Doubled braces print literal braces, so index 5 of 3 reads ChunkIndexOutOfRange {
      // chunk_index: 5, total_chunks: 3 }.
      return fmt::format("ChunkIndexOutOfRange {{ chunk_index: {}, total_chunks: {} }}", a, b);
    case Kind::TotalChunksTooLarge: return fmt::format("TotalChunksTooLarge {{ total_chunks: {} }}", a);
    case Kind::ChunkTooLarge: return fmt::format("ChunkTooLarge {{ len: {} }}", a);
    case Kind::TotalChunksMismatch: return fmt::format("TotalChunksMismatch {{ got: {}, expected: {} }}", a, b);
    case Kind::StaleSeqThrough: return fmt::format("StaleSeqThrough {{ got: {}, latest: {} }}", a, b);
    case Kind::TooManyPendingBytes:
      return fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: {} }}", a, b, c);
    case Kind::TooManyTransfers: return fmt::format("TooManyTransfers {{ held: {}, cap: {} }}", a, b);
  }
  // Reached only for a kind byte outside 0 to 7.
  return "Unknown";
}

}  // namespace qel::lifecycle
