#pragma once
// A node's completion signals, kept for a test: how many route records of each origin the node has
// handled whole (and how many of them it applied), how many teardowns of each dead peer it has
// finished, and how many sealed packets of each (sender, stream) it has dispatched whole. A test
// waits on these instead of on the first table a multi-step update writes.
//
//   kit.completions(0).wait_records_applied(kit.id(2));      // C's record fully applied at A
//
// Thread-safe: the node's tasks record, the test thread reads and waits.

#include "src/adapter/qel/mesh/routing/completion_signals.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace qel::test {

class CompletionLog final : public mesh::CompletionSignals {
 public:
  void route_record_done(uint64_t origin, bool applied) override;
  void peer_torn_down(uint64_t peer) override;
  void packet_done(uint64_t sender, uint64_t stream_id) override;

  size_t records_done(uint64_t origin) const;
  size_t records_applied(uint64_t origin) const;
  size_t teardowns(uint64_t peer) const;
  size_t packets_done(uint64_t sender, uint64_t stream_id) const;

  // Wait (in real time, up to `limit`) until the count reaches `n`; whether it did.
  bool wait_records_done(uint64_t origin, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_records_applied(uint64_t origin, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_packets_done(uint64_t sender, uint64_t stream_id, size_t n = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  template <typename Count>
  bool wait_for(Count count, size_t n, std::chrono::milliseconds limit);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, size_t> records_done_;     // guarded by mu_
  std::map<uint64_t, size_t> records_applied_;  // guarded by mu_
  std::map<uint64_t, size_t> teardowns_;        // guarded by mu_
  std::map<std::pair<uint64_t, uint64_t>, size_t> packets_;  // guarded by mu_
};

}  // namespace qel::test
