#pragma once
// What the node keeps for its send paths: the counters they raise.
//
// A value of shared handles: a copy shares them. Thread-safe (atomic counters).

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

struct SendPathCounters {
  std::atomic<uint64_t> retransmissions{0};  // datagrams sent again on a peer's retransmission request
};

struct SendTables {
  std::shared_ptr<SendPathCounters> counters;

  // Every counter at 0.
  static SendTables create() { return SendTables{std::make_shared<SendPathCounters>()}; }
};

}  // namespace qel::mesh
