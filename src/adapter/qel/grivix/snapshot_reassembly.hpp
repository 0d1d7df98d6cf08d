#pragma once
// Puts the chunks of migrating snapshots back together, one reassembly per daemon origin.
//
// Within a daemon, transfers are told apart by the `seq_through` their snapshot covers: a higher
// one drops every older transfer, a lower one is refused. A transfer holds its chunks as separate
// buffers and joins them once, into a buffer sized from their sum, when the last one arrives; the
// daemon's reassembly is then gone. A transfer without a chunk for `idle_limit` is dropped at the
// daemon's next chunk or by `sweep`, which also drops daemons that have nothing pending and have
// sent nothing for as long (`sweep` with a shorter idle time drops them sooner). A daemon's
// reassembly belongs to the node its chunks come from, when `accept` is told: a chunk from another
// node drops what it held (and the latest `seq_through` it saw) and begins it anew.
// Across all daemons the table holds at most `max_daemons` reassemblies and `max_total_bytes` of
// chunks. Thread-safe (one mutex; the work under it is one chunk copy).

#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/behavior/lifecycle/snapshot_reassembly_error.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qel::grivix {

inline constexpr uint64_t kMaxPendingSnapshotBytes = 64ull << 20;

struct ReassemblyLimits {
  std::chrono::seconds idle_limit{300};
  std::size_t max_daemons = 64;
  uint64_t max_total_bytes = 256ull << 20;
};

class SnapshotReassemblyTable {
 public:
  explicit SnapshotReassemblyTable(Clock& clock, ReassemblyLimits limits = {}) : clock_(clock), limits_(limits) {}

  // Takes one chunk, from `from` when given. Nothing while chunks are missing; the whole snapshot
  // once it is complete.
  Result<std::optional<std::vector<uint8_t>>, lifecycle::SnapshotReassemblyError> accept(
      uint64_t origin, uint64_t seq_through, uint32_t chunk_index, uint32_t total_chunks,
      std::span<const uint8_t> chunk, std::optional<uint64_t> from = std::nullopt);
  // Forgets the daemon's reassembly, if any.
  void remove(uint64_t origin);
  // Drops every idle transfer and idle daemon; returns how many transfers were dropped.
  std::size_t sweep() { return sweep(limits_.idle_limit); }
  // The same with `idle` in place of the idle limit.
  std::size_t sweep(Nanos idle);

  std::size_t daemons() const;
  uint64_t held_bytes() const;
  // Pending chunk bytes of the daemon's transfer for `seq_through`, if there is one.
  std::optional<uint64_t> pending_bytes(uint64_t origin, uint64_t seq_through) const;
  std::optional<uint64_t> latest_seq_through(uint64_t origin) const;

 private:
  struct Transfer {
    uint32_t total_chunks = 0;
    std::map<uint32_t, std::vector<uint8_t>> chunks;
    uint64_t pending_bytes = 0;
    MonoTime last_chunk_at{};
  };
  struct Reassembly {
    std::map<uint64_t, Transfer> pending;  // by seq_through
    std::optional<uint64_t> latest_seq_through;
    MonoTime last_seen{};
    std::optional<uint64_t> owner;  // the node its chunks come from, when told
  };

  void drop_transfer(Reassembly& r, std::map<uint64_t, Transfer>::iterator it);
  // Every transfer of `r` goes, and its bytes with it.
  void drop_all(Reassembly& r);
  std::size_t drop_idle(Reassembly& r, MonoTime now, Nanos idle);

  Clock& clock_;
  const ReassemblyLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Reassembly> daemons_;  // guarded by mu_
  uint64_t held_bytes_ = 0;                           // guarded by mu_
};

}  // namespace qel::grivix
