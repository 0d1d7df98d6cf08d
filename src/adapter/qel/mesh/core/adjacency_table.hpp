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
// sent, so each pair is reported at most once per second; pruned of entries 1 s old or more when
// it holds more than 1,024, at most once a second unless it has grown to more than twice what the
// last prune left: pairs younger than a second, which no prune takes, are not walked again on
// every report (a run of reports about ever new nodes within one second would make each report
// walk them all). The answers are those of a prune on every report: a pair 1 s old admits its
// report whether it was pruned or not.
//
// Thread-safe: sharded maps with a reader/writer lock per shard; the stamp counter is atomic. The
// adjacency table keeps each reporter's pairs together under its reporter's shard, so a reporter's
// pairs go in one step without a walk of the others' (at each install of a session of it). A
// recording holds one shard's write lock; the trim and the prune take one shard at a time, so a
// report arriving meanwhile may be trimmed away too (its next report puts it back).

#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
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
  // Erases every pair whose reporter is `reporter`; returns how many went. Looks at that
  // reporter's pairs alone.
  size_t remove_reporter(uint64_t reporter);
  // Erases every pair whose reporter `gone(reporter)` names, in one walk; returns how many went.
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
        count_.fetch_sub(it->second.size(), std::memory_order_relaxed);
        it = shard.erase(it);
      }
    });
    return removed;
  }

  std::optional<AdjacencyEntry> get(uint64_t reporter, uint64_t neighbour) const;
  size_t size() const { return count_.load(std::memory_order_relaxed); }
  // Pairs the removals of one reporter's pairs have visited so far, for tests.
  uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }

 private:
  // One reporter's pairs, by neighbour.
  using Pairs = std::unordered_map<uint64_t, AdjacencyEntry, wire::SipHasher>;
  // Keeps the `kKeepAfterTrim` highest stamps.
  void trim();

  wire::ShardedMap<uint64_t, Pairs> map_;  // reporter -> its pairs
  std::atomic<size_t> count_{0};           // pairs, changed under the lock of their reporter's shard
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
  // when it holds more than `kPruneAbove` pairs and either the last prune was at least 1 s before
  // `now` or the table holds more than twice what that prune left.
  bool admit(uint64_t neighbour, std::optional<uint64_t> excluded, MonoTime now);

  size_t size() const { return map_.size(); }
  // Pairs the prunes have looked at, for tests.
  uint64_t pruned_visits() const { return pruned_visits_.load(std::memory_order_relaxed); }

 private:
  using Key = std::array<uint8_t, 17>;  // neighbour, excluded flag, excluded node
  static Key key_of(uint64_t neighbour, std::optional<uint64_t> excluded) noexcept;

  wire::ShardedMap<Key, MonoTime> map_;
  // What the last prune left, doubled (at least `kPruneAbove`), and when it ran (ns of the
  // monotonic clock; the earliest instant before the first).
  std::atomic<size_t> prune_above_{kPruneAbove};
  std::atomic<int64_t> last_prune_ns_{INT64_MIN};
  std::atomic<uint64_t> pruned_visits_{0};
};

}  // namespace qel::mesh
