/*
 * Stores each blob as the first event of its own event-log channel, named from its BLAKE3 hash,
 * and keeps an in-memory index of stored blobs for listing. `put_blob` hashes, opens the channel
 * through an LRU cache, appends only to an empty channel and updates the index. `read_local_blob`
 * opens through the same cache and checks the hash again; `holds_blob` consults the index and then
 * the store, without opening anything. Counters are relaxed atomics updated by `count`, which also
 * stamps the change time.
 */
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"

#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::dataforts {
namespace {

// Wall-clock milliseconds since the Unix epoch.
uint64_t wall_ms(const Clock& clock) { return unix_nanos(clock.wall()) / 1'000'000; }

// A hex prefix as whole bytes and an optional trailing half byte; nothing when it holds anything
// else than hex digits or more than 64 of them.
struct Prefix {
  std::vector<uint8_t> bytes;
  std::optional<uint8_t> half;
};

// Walks the text two digits at a time; an odd length leaves the last digit as `half`, so "aB3"
// gives bytes {0xab} and half 3.
std::optional<Prefix> parse_prefix(std::string_view text) {
  // 64 digits already cover all 32 hash bytes.
  if (text.size() > 64) return std::nullopt;
  Prefix p;
  const auto digit = [](char c) -> std::optional<uint8_t> {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = digit(text[i]);
    if (!hi) return std::nullopt;
    if (i + 1 == text.size()) {
      p.half = *hi;
      break;
    }
    const auto lo = digit(text[i + 1]);
    if (!lo) return std::nullopt;
    p.bytes.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
  }
  return p;
}

// Compares the whole bytes, then the half digit against the high four bits of the next byte: bytes
// {0xab} with half 3 match a hash starting ab 3f but not ab 4f.
bool matches(const BlobHash& hash, const Prefix& p) {
  if (!std::equal(p.bytes.begin(), p.bytes.end(), hash.begin())) return false;
  return !p.half || (p.bytes.size() < hash.size() && (hash[p.bytes.size()] >> 4) == *p.half);
}

}  // namespace

wire::ChannelName blob_channel_name(const BlobHash& hash) {
  auto name = wire::validate_channel_name(std::string(kBlobChannelPrefix) + wire::hex_encode(hash));
  // Lowercase hex digits under a fixed valid prefix always pass the name rules.
  if (!name) bug("blob channel name refused: {}", name.error().text());
  return *name;
}

MeshBlobAdapter::MeshBlobAdapter(MeshBlobSettings settings, std::shared_ptr<redex::Redex> redex, Clock& clock)
    : settings_(std::move(settings)), redex_(std::move(redex)), clock_(&clock), cache_(settings_.cache_capacity) {
  // Only `DiskCapacity` is set here; every other counter starts at 0.
  counters_[static_cast<std::size_t>(BlobCounter::DiskCapacity)].store(settings_.heap_capacity.value_or(0));
}

BlobAdapterCounters MeshBlobAdapter::counters() const noexcept {
  BlobAdapterCounters out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counters_[i].load(std::memory_order_relaxed);
  return out;
}

// Every call also sets `ChangedAtMs` to the current wall time, even when `by` is 0.
void MeshBlobAdapter::count(BlobCounter counter, uint64_t by) {
  counters_[static_cast<std::size_t>(counter)].fetch_add(by, std::memory_order_relaxed);
  counters_[static_cast<std::size_t>(BlobCounter::ChangedAtMs)].store(wall_ms(*clock_), std::memory_order_relaxed);
}

Result<std::shared_ptr<redex::RedexFile>, BlobError> MeshBlobAdapter::open_blob_chunk_file(const BlobHash& hash) {
  {
    // The cache lock is dropped before the store open, so a miss holds no lock while the store
    // works.
    wire::MutexLock lock(cache_mu_);
    if (auto* cached = cache_.get(hash)) return *cached;
  }
  redex::RedexFileConfig config;
  config.replication = settings_.replication;
  config.fsync = redex::FsyncPolicy::never();
  config.heap_capacity_hint = settings_.heap_capacity.value_or(0);
  config.extra_count = 1024;
  config.persistent = settings_.persistent;
  // Counts every open that reaches the store, failed ones included.
  redex_opens_.fetch_add(1);
  auto opened = redex_->open_file(blob_channel_name(hash), std::move(config));
  if (!opened) return BlobError::backend("mesh blob: open chunk file: " + opened.error().text());
  wire::MutexLock lock(cache_mu_);
  cache_.insert(hash, *opened);
  return std::move(*opened);
}

// Reads every indexed event but returns only the first, after checking its BLAKE3 hash; an empty
// channel or an empty read gives `NotFound` with the blob's URI.
Result<wire::SharedBytes, BlobError> MeshBlobAdapter::read_local_blob(const BlobHash& hash) {
  auto file = open_blob_chunk_file(hash);
  if (!file) return file.error();
  const uint64_t n = (*file)->index_snapshot().size();
  if (n > 0) {
    auto events = (*file)->read_range(0, n);
    if (!events.empty()) {
      const BlobHash got = wire::blake3(events.front().payload.span());
      if (got != hash) return BlobError::hash_mismatch(hash, got);
      // Counts only reads whose hash checked out.
      count(BlobCounter::BlobsFetched, 1);
      return std::move(events.front().payload);
    }
  }
  return BlobError::not_found(blob_uri(hash));
}

bool MeshBlobAdapter::holds_blob(const BlobHash& hash) const {
  {
    wire::ReaderLock lock(index_mu_);
    // The index is checked first, under the shared lock; the store is asked by channel name only
    // on a miss.
    if (index_.contains(hash)) return true;
  }
  // A cached channel is open in the handle.
  return redex_->holds(blob_channel_name(hash));
}

Result<BlobHash, BlobError> MeshBlobAdapter::put_blob(std::span<const uint8_t> bytes) {
  // A blob no peer could fetch is not stored.
  if (bytes.size() > kMaxTransferLen) {
    return BlobError::backend(fmt::format("mesh blob: put of {} bytes refused: a blob is at most {} bytes (16 MiB), "
                                          "the most a transfer between nodes carries",
                                          bytes.size(), kMaxTransferLen));
  }
  const BlobHash hash = wire::blake3(bytes);
  auto file = open_blob_chunk_file(hash);
  if (!file) return file.error();
  // Only an empty channel gets an append at sequence 0; a channel that already has an event is
  // taken to hold this blob.
  if ((*file)->next_seq() == 0) {
    const wire::SharedBytes payload = wire::SharedBytes::copy_of(bytes);
    auto appended = (*file)->append_persistent_batch(0, std::span<const wire::SharedBytes>(&payload, 1));
    // A concurrent put of the same blob may have appended first: its event is the same bytes.
    if (!appended && appended.error().kind != redex::RedexError::Kind::SeqMismatch) {
      return BlobError::backend("mesh blob: store: " + appended.error().text());
    }
    if (appended) {
      count(BlobCounter::BlobsStored, 1);
      count(BlobCounter::BytesStored, bytes.size());
    }
  }
  const uint64_t now = wall_ms(*clock_);
  wire::MutexLock lock(index_mu_);
  // Every put, new or repeated, refreshes `size` and `last_seen_ms` and adds one reference, capped
  // at `UINT32_MAX`; `DiskUsed` grows only when the hash first enters the index.
  auto [it, fresh] = index_.try_emplace(hash);
  ChunkInfo& info = it->second;
  if (fresh) {
    info.first_seen_ms = now;
    count(BlobCounter::DiskUsed, bytes.size());
  }
  info.size = bytes.size();
  info.last_seen_ms = now;
  if (info.ref_count < UINT32_MAX) ++info.ref_count;
  return hash;
}

Result<std::vector<BlobRow>, BlobError> MeshBlobAdapter::list(const BlobListFilter& filter) const {
  std::optional<Prefix> prefix;
  if (filter.prefix) {
    prefix = parse_prefix(*filter.prefix);
    // An unparsable prefix yields an empty list, not an error.
    if (!prefix) return std::vector<BlobRow>{};
  }
  std::vector<BlobRow> rows;
  {
    wire::ReaderLock lock(index_mu_);
    for (const auto& [hash, info] : index_) {
      if (prefix && !matches(hash, *prefix)) continue;
      BlobRow row;
      row.size = info.size;
      row.adapter = settings_.name;
      row.hash = wire::hex_encode(hash);
      if (settings_.replication) row.replicas_target = settings_.replication->factor;
      row.first_seen_ms = info.first_seen_ms;
      row.last_seen_ms = info.last_seen_ms;
      row.ref_count = info.ref_count;
      row.pinned = info.pinned;
      rows.push_back(std::move(row));
    }
  }
  // The stable sort keeps the index's hash order among rows with equal `last_seen_ms`.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const BlobRow& a, const BlobRow& b) { return a.last_seen_ms > b.last_seen_ms; });
  if (filter.limit != 0 && rows.size() > filter.limit) rows.resize(static_cast<std::size_t>(filter.limit));
  return rows;
}

}  // namespace qel::dataforts
