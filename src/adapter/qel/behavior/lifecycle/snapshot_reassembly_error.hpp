#pragma once
// Why the chunks of a migrating snapshot could not be put back together. Variants keep their
// declaration order (0 to 7).
//
// It has no sentence of its own: `text()` is its structural form, the variant name and, for a
// variant with fields, " { name: value, ... }" with decimal values (`ChunkTooLarge { len: 7001 }`,
// `ZeroTotalChunks`). The target reports it inside "snapshot reassembly failed: {}".

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>

namespace qel::lifecycle {

struct SnapshotReassemblyError {
  enum class Kind : uint8_t {
    ZeroTotalChunks = 0,
    ChunkIndexOutOfRange = 1,  // a = chunk_index, b = total_chunks
    TotalChunksTooLarge = 2,   // a = total_chunks
    ChunkTooLarge = 3,         // a = len
    TotalChunksMismatch = 4,   // a = got, b = expected
    StaleSeqThrough = 5,       // a = got, b = latest
    TooManyPendingBytes = 6,   // a = buffered, b = incoming, c = cap
    TooManyTransfers = 7,      // a = daemons being received, b = cap
  };

  Kind kind = Kind::ZeroTotalChunks;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;

  static SnapshotReassemblyError of(Kind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    SnapshotReassemblyError e;
    e.kind = kind;
    e.a = a;
    e.b = b;
    e.c = c;
    return e;
  }
  static SnapshotReassemblyError zero_total_chunks() { return of(Kind::ZeroTotalChunks); }
  static SnapshotReassemblyError chunk_index_out_of_range(uint32_t chunk_index, uint32_t total_chunks) {
    return of(Kind::ChunkIndexOutOfRange, chunk_index, total_chunks);
  }
  static SnapshotReassemblyError total_chunks_too_large(uint32_t total_chunks) {
    return of(Kind::TotalChunksTooLarge, total_chunks);
  }
  static SnapshotReassemblyError chunk_too_large(uint64_t len) { return of(Kind::ChunkTooLarge, len); }
  static SnapshotReassemblyError total_chunks_mismatch(uint32_t got, uint32_t expected) {
    return of(Kind::TotalChunksMismatch, got, expected);
  }
  static SnapshotReassemblyError stale_seq_through(uint64_t got, uint64_t latest) {
    return of(Kind::StaleSeqThrough, got, latest);
  }
  static SnapshotReassemblyError too_many_pending_bytes(uint64_t buffered, uint64_t incoming, uint64_t cap) {
    return of(Kind::TooManyPendingBytes, buffered, incoming, cap);
  }
  static SnapshotReassemblyError too_many_transfers(uint64_t held, uint64_t cap) {
    return of(Kind::TooManyTransfers, held, cap);
  }

  std::string text() const;
  friend bool operator==(const SnapshotReassemblyError&, const SnapshotReassemblyError&) = default;
};

}  // namespace qel::lifecycle
