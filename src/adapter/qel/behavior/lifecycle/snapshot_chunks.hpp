#pragma once
// Cutting an encoded daemon snapshot into the SnapshotReady messages that carry it: chunks of
// 7000 bytes numbered from 0 (the last one holds the rest), each message with the same origin,
// seq_through and total_chunks. A snapshot of at most 7000 bytes (an empty one included) is one
// chunk. Pure, thread-safe.

#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"

#include <cstdint>
#include <vector>

namespace qel::lifecycle {

// The largest snapshot whose chunk count fits in a u32: 7000 × (2^32 − 1) bytes.
inline constexpr uint64_t kMaxChunkedSnapshotSize = uint64_t{kMaxSnapshotChunkSize} * 0xFFFF'FFFFull;

// The messages in chunk order, or `SnapshotTooLarge` { size, kMaxChunkedSnapshotSize }.
Result<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(uint64_t daemon_origin,
                                                                     std::vector<uint8_t> snapshot,
                                                                     uint64_t seq_through);

}  // namespace qel::lifecycle
