/*
 * Splits a snapshot into SnapshotReady messages of at most 7000 bytes each, all with the same
 * origin, seq_through and total_chunks; a small snapshot is moved whole into one message.
 */
#include "src/adapter/qel/behavior/lifecycle/snapshot_chunks.hpp"

#include <algorithm>
#include <utility>

namespace qel::lifecycle {

Result<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(uint64_t daemon_origin,
                                                                     std::vector<uint8_t> snapshot,
                                                                     uint64_t seq_through) {
  const uint64_t size = snapshot.size();
  std::vector<MigrationMessage> out;
  // Up to 7000 bytes, an empty snapshot included, the buffer moves without a copy into chunk 0 of
  // 1.
  if (size <= kMaxSnapshotChunkSize) {
    out.push_back(
        MigrationMessage{MigrationMessage::SnapshotReady{daemon_origin, seq_through, 0, 1, std::move(snapshot)}});
    return out;
  }
  // Ceiling division: 14001 bytes gives (14001 + 6999) / 7000 = 3 chunks, and a count above u32
  // range fails.
  const uint64_t total = (size + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
  if (total > 0xFFFF'FFFFull) return MigrationError::snapshot_too_large(size, kMaxChunkedSnapshotSize);
  out.reserve(total);
  for (uint64_t i = 0; i < total; ++i) {
    const auto from = snapshot.begin() + static_cast<std::ptrdiff_t>(i * kMaxSnapshotChunkSize);
    // Clamping to size makes the last chunk hold the rest, 1 byte in the 14001 example.
    const auto to = snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(size, (i + 1) * kMaxSnapshotChunkSize));
    out.push_back(MigrationMessage{MigrationMessage::SnapshotReady{daemon_origin, seq_through, static_cast<uint32_t>(i),
                                                                   static_cast<uint32_t>(total),
                                                                   std::vector<uint8_t>(from, to)}});
  }
  return out;
}

}  // namespace qel::lifecycle
