#pragma once
// What a node keeps about the adjacency reports it hears and sends.
//
// `AdjacencyTable`: (reporter, neighbour) -> the latest report sequence from that reporter about
// that neighbour, and a stamp from one node-wide counter raised once per recorded report (a higher
// stamp: seen more recently). Past 8,192 pairs it is trimmed to the 6,144 most recently seen, so
// peers naming ever new pairs cannot grow it. A report changes only its reporter's entries; a
// session install or the teardown of a reporter erases all of them.
//
// `ReportRateTable`: (neighbour, optional excluded node) -> when a report about them was last
// sent, so each pair is reported at most once per second; pruned of entries 1 s old or more once
// it holds more than 1,024.
//
// Thread-safe: sharded maps with a reader/writer lock per shard; the stamp counter is atomic. A
// recording holds one shard's write lock; the trim and the prune take one shard at a time, so a
// report arriving meanwhile may be trimmed away too (its next report puts it back).

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::mesh {

struct AdjacencyEntry {
  uint64_t sequence = 0;
  uint64_t stamp = 0;
  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

class AdjacencyTable {
 public:
  static constexpr size_t kTrimAbove = 8192;
  static constexpr size_t kKeepAfterTrim = 6144;

  // Records a report of `reporter` about `neighbour` carrying `sequence`: a new pair is stored; a
  // known pair takes the new stamp and, when `sequence` is greater than its own, the sequence.
  // Trims when the table holds more than `kTrimAbove` pairs. Returns whether the report was newer
  // (a new pair, or a greater sequence).
  bool record(uint64_t reporter, uint64_t neighbour, uint64_t sequence);
  // Erases every pair whose reporter is `reporter`; returns how many went.
  size_t remove_reporter(uint64_t reporter) {
    return remove_reporters([reporter](uint64_t r) { return r == reporter; });
  }
  // Erases every pair whose reporter `gone(reporter)` names, in one walk; returns how many went.
  template <typename Pred>
  size_t remove_reporters(Pred&& gone) {
    size_t removed = 0;
    map_.for_each_shard_write([&](auto& shard) {
      if (shard.empty()) return;
      removed += std::erase_if(shard, [&](const auto& kv) { return gone(reporter_of(kv.first.id)); });
    });
    return removed;
  }

  std::optional<AdjacencyEntry> get(uint64_t reporter, uint64_t neighbour) const;
  size_t size() const { return map_.size(); }

 private:
  using Key = std::array<uint8_t, 16>;  // reporter, then neighbour, little-endian
  static Key key_of(uint64_t reporter, uint64_t neighbour) noexcept;
  static uint64_t reporter_of(const Key& key) noexcept;
  // Keeps the `kKeepAfterTrim` highest stamps.
  void trim();

  wire::ShardedMap<Key, AdjacencyEntry> map_;
  std::atomic<uint64_t> next_stamp_{1};
};

class ReportRateTable {
 public:
  static constexpr Nanos kGap = std::chrono::seconds(1);
  static constexpr size_t kPruneAbove = 1024;

  // Whether a report about `neighbour` (passing over `excluded`) may go out at `now`: yes for a
  // pair never reported or last reported at least 1 s before `now` (it is stamped `now`); no for
  // one reported less than 1 s before or stamped after `now`. An admitted report prunes the table
  // when it holds more than `kPruneAbove` pairs.
  bool admit(uint64_t neighbour, std::optional<uint64_t> excluded, MonoTime now);

  size_t size() const { return map_.size(); }

 private:
  using Key = std::array<uint8_t, 17>;  // neighbour, excluded flag, excluded node
  static Key key_of(uint64_t neighbour, std::optional<uint64_t> excluded) noexcept;

  wire::ShardedMap<Key, MonoTime> map_;
};

}  // namespace qel::mesh
