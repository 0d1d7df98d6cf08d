#pragma once
// The node's sensing statistics: monotonic u64 counters, moved with relaxed atomic additions by
// every task that handles sensing traffic and read only for statistics. Thread-safe.

#include <atomic>
#include <cstdint>

namespace qel::sensing {

struct SensingStats {
  // Interest messages whose constraints bytes or commitment were refused.
  std::atomic<uint64_t> constraints_rejected{0};
  // Interest messages whose commitment or interest key did not bind to their fields.
  std::atomic<uint64_t> binding_rejected{0};
};

}  // namespace qel::sensing
