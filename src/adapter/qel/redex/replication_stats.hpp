#pragma once
// The counters of one replicated channel, shared by every channel of the same name. Thirteen words,
// each updated atomically (relaxed: they are gauges and counts, not synchronisation).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qel::redex {

class ReplicationStats {
 public:
  enum Word : std::size_t {
    LeaderLagUs = 0,       // as leader: the longest silence among the members, in microseconds
    FollowerLagUs = 1,     // as follower: the leader's silence, in microseconds
    BytesServed = 2,       // cost of the batches served as leader
    BecameLeader = 3,      // transitions into Leader
    FailedApplies = 4,     // batches that could not be applied
    GapsSkipped = 5,       // times the file moved forward over events it could not get
    LeadersLost = 6,       // follower to candidate
    NotWritten = 7,
    TagClearFailures = 8,  // failed tag withdrawals when stopping
    SuffixesSetAside = 9,  // times this node set aside events its leader's group did not keep
    EventsSetAside = 10,   // events so set aside (kept in side files, not lost)
    TooLargeRefused = 11,  // requests refused because the first event asked for was too large
    // As leader: plain requests refused `Throttled` because the first event due does not fit the
    // one message a plain answer is (the asker reads no parts, and asks again).
    TooLargeForOneMessage = 12,
  };
  static constexpr std::size_t kWords = 13;
  // The lag words before their first measurement.
  static constexpr uint64_t kNoMeasurement = std::numeric_limits<uint64_t>::max();

  ReplicationStats() {
    words_[LeaderLagUs].store(kNoMeasurement);
    words_[FollowerLagUs].store(kNoMeasurement);
  }

  uint64_t get(Word w) const noexcept { return words_[w].load(std::memory_order_relaxed); }
  void add(Word w, uint64_t n = 1) noexcept { words_[w].fetch_add(n, std::memory_order_relaxed); }
  void set(Word w, uint64_t v) noexcept { words_[w].store(v, std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace qel::redex
