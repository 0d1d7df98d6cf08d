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
// The pairs are kept per reporter, so erasing a reporter's pairs (at each install of a session of
// it) visits those pairs alone, whatever the others' reporters hold.
//
// Thread-safe: sharded maps with a reader/writer lock per shard; the stamp counter and the pair
// count are atomic. A recording holds one shard's write lock; the trim and the prune take one
// shard at a time, so a report arriving meanwhile may be trimmed away too (its next report puts it
// back).

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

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
  // Erases every pair whose reporter is `reporter` (visiting those pairs only); returns how many
  // went.
  size_t remove_reporter(uint64_t reporter);
  // Erases every pair whose reporter `gone(reporter)` names, in one walk of the reporters;
  // returns how many went.
  template <typename Pred>
  size_t remove_reporters(Pred&& gone) {
    size_t removed = 0;
    map_.for_each_shard_write([&](auto& shard) {
      for (auto it = shard.begin(); it != shard.end();) {
        if (!gone(it->first.id)) {
          ++it;
          continue;
        }
        removed += it->second.size();
        it = shard.erase(it);
      }
    });
    pairs_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
  }

  std::optional<AdjacencyEntry> get(uint64_t reporter, uint64_t neighbour) const;
  // Pairs held.
  size_t size() const { return pairs_.load(std::memory_order_relaxed); }
  // Pairs the removals of one reporter's pairs have visited so far, counted.
  uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }

 private:
  // One reporter's pairs, by neighbour (keyed hash: a reporter picks its neighbours).
  using Reports = std::unordered_map<uint64_t, AdjacencyEntry, wire::SipHasher>;
  // Keeps the `kKeepAfterTrim` highest stamps.
  void trim();

  wire::ShardedMap<uint64_t, Reports> map_;  // reporter -> its pairs
  std::atomic<size_t> pairs_{0};
  std::atomic<uint64_t> next_stamp_{1};
  std::atomic<uint64_t> visited_{0};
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
