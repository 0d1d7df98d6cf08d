#pragma once
// The blob store over a node's event-log store: each blob, addressed by the BLAKE3-256 hash of
// its bytes, is the first event of a channel of its own, "dataforts/blob/" + the hash as 64
// lowercase hex digits.
//
// `open_blob_chunk_file` opens (and caches, least recently used first out) a blob's channel with
// the adapter's settings: no retention, its replication configuration, fsync `Never`, its heap
// capacity hint, its persistence flag. `read_local_blob` returns the first readable event of that
// channel when it hashes to the name (`HashMismatch` carrying both hashes when it does not,
// `NotFound` "mesh://<hash>" without one); the bytes share the file's heap. `put_blob` stores a
// blob (appending it as the first event when the channel is empty) and records it in the chunk
// index; a blob longer than a transfer between nodes carries (16 MiB, `kMaxTransferLen`) is
// refused with `Backend` "mesh blob: put of {} bytes refused: ..." before anything is opened or
// written; `list` reads the index: rows newest `last_seen_ms` first, filtered by a hex prefix of
// the hash (any case; a half byte matches the high four bits; anything else than hex digits, or
// more than 64, lists nothing) and cut to `limit` (0: all).
//
// The adapter publishes twenty counters, each readable at any time without a lock (`counters`):
// what it stores and serves counts up (a blob whose bytes were new to it; a blob read back; the
// stored bytes), disk bytes used is the size of the blobs it indexes and disk capacity its heap
// capacity setting (0 when unset); the last is the wall-clock milliseconds of the latest change.
// It sweeps nothing and overflows to no peer, so the sweep, push, rejection, water-mark and
// overflow counters stay 0 and overflow is enabled only by its settings.
//
// `list` and `read_local_blob` never wait; `put_blob` of a persistent blob writes to disk on the
// caller's thread. `open_blob_chunk_file` and `put_blob` run on a thread of the node's runtime
// (a replicated channel starts its runtime there). Thread-safe: the cache behind one mutex never
// held across an open, the index behind a reader/writer lock.

#include "src/adapter/qel/dataforts/blob/blob_error.hpp"
#include "src/adapter/qel/redex/lru_map.hpp"
#include "src/adapter/qel/redex/redex.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace qel::dataforts {

inline constexpr std::string_view kBlobChannelPrefix = "dataforts/blob/";

struct ChunkInfo {
  std::optional<uint64_t> size;
  uint64_t first_seen_ms = 0;
  uint64_t last_seen_ms = 0;
  uint32_t ref_count = 0;
  bool pinned = false;
};

struct BlobListFilter {
  std::optional<std::string> prefix;
  uint64_t limit = 0;  // 0: no limit
};

struct BlobRow {
  std::optional<uint64_t> size;
  std::string adapter;
  std::string hash;  // 64 lowercase hex digits
  std::optional<uint32_t> replicas_observed;
  std::optional<uint32_t> replicas_target;
  uint64_t first_seen_ms = 0;
  uint64_t last_seen_ms = 0;
  uint32_t ref_count = 0;
  bool pinned = false;

  friend bool operator==(const BlobRow&, const BlobRow&) = default;
};

struct MeshBlobSettings {
  std::string name;
  std::optional<uint64_t> heap_capacity;
  std::optional<redex::ReplicationConfig> replication;
  bool persistent = false;
  std::size_t cache_capacity = 256;
  bool overflow_enabled = false;
};

// The counters' order.
enum class BlobCounter : std::size_t {
  BlobsStored,
  BlobsFetched,
  BytesStored,
  GcSwept,
  DiskUsed,
  DiskCapacity,
  PushesAdmitted,
  PushErrors,
  PushedBytes,
  RejectedNoTarget,
  RejectedNoStorageCap,
  RejectedNotParticipating,
  RejectedSenderNotOverflowing,
  RejectedUnhealthy,
  RejectedScopeMismatch,
  RejectedInsufficientDisk,
  HighWaterTriggered,
  LowWaterCleared,
  OverflowActive,  // non-zero while overflowing to peers
  ChangedAtMs,
  Count,
};
using BlobAdapterCounters = std::array<uint64_t, static_cast<std::size_t>(BlobCounter::Count)>;

// "dataforts/blob/" + the hash as 64 lowercase hex digits.
wire::ChannelName blob_channel_name(const BlobHash& hash);

class MeshBlobAdapter {
 public:
  MeshBlobAdapter(MeshBlobSettings settings, std::shared_ptr<redex::Redex> redex, Clock& clock = Clock::system());

  Result<std::shared_ptr<redex::RedexFile>, BlobError> open_blob_chunk_file(const BlobHash& hash);
  Result<wire::SharedBytes, BlobError> read_local_blob(const BlobHash& hash);
  // Whether this node may hold the blob (stored here, or its channel open or on disk); opens and
  // creates nothing, so a peer's request for any hash can be asked about safely.
  bool holds_blob(const BlobHash& hash) const;
  Result<BlobHash, BlobError> put_blob(std::span<const uint8_t> bytes);
  Result<std::vector<BlobRow>, BlobError> list(const BlobListFilter& filter) const;

  const std::string& name() const noexcept { return settings_.name; }
  // A reading of the counters (see above), each loaded on its own.
  BlobAdapterCounters counters() const noexcept;
  bool overflow_enabled() const noexcept { return settings_.overflow_enabled; }
  // How many opens went to the `Redex` handle (cache misses).
  uint64_t redex_opens() const noexcept { return redex_opens_.load(); }

 private:
  const MeshBlobSettings settings_;
  const std::shared_ptr<redex::Redex> redex_;
  Clock* const clock_;
  std::atomic<uint64_t> redex_opens_{0};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(BlobCounter::Count)> counters_{};

  void count(BlobCounter counter, uint64_t by);

  mutable wire::Mutex cache_mu_;
  redex::LruMap<BlobHash, std::shared_ptr<redex::RedexFile>> cache_ QEL_GUARDED_BY(cache_mu_);

  mutable wire::SharedMutex index_mu_;
  std::map<BlobHash, ChunkInfo> index_ QEL_GUARDED_BY(index_mu_);
};

}  // namespace qel::dataforts
