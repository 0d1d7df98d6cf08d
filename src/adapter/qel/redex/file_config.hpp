#pragma once
// The settings one channel file is opened with, and what its fsync policy asks of the disk.
//
// Plain values, copied whole into the file that uses them.

#include "src/adapter/qel/redex/replication_config.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qel::redex {

// A memory file's heap starts with at most this capacity, whatever the hint.
inline constexpr uint64_t kMaxHeapCapacityHint = 64ull * 1024 * 1024;

// When a persistent file's writes are forced to disk. Memory files ignore it.
struct FsyncPolicy {
  enum class Kind : uint8_t { Never = 0, EveryN = 1, Interval = 2, IntervalOrBytes = 3 };

  Kind kind = Kind::Never;
  uint64_t count = 0;       // EveryN: events; IntervalOrBytes: bytes
  wire::Duration interval;  // Interval, IntervalOrBytes

  static FsyncPolicy never() { return {}; }
  static FsyncPolicy every_n(uint64_t n) { return {Kind::EveryN, n, {}}; }
  static FsyncPolicy every(wire::Duration period) { return {Kind::Interval, 0, period}; }
  static FsyncPolicy interval_or_bytes(uint64_t bytes, wire::Duration period) {
    return {Kind::IntervalOrBytes, bytes, period};
  }

  friend bool operator==(const FsyncPolicy&, const FsyncPolicy&) = default;
};

// The background task that keeps a persistent file durable.
enum class SyncTaskKind : uint8_t {
  None,                // no task
  OnInterval,          // a sync one interval after the previous one finished
  OnNotify,            // a sync each time the append path signals a threshold
  OnIntervalOrNotify,  // whichever comes first; a signalled sync restarts the interval
};

// What a policy asks for: the append path's thresholds (0 = off) and the task.
struct SyncPlan {
  uint64_t every_events = 0;
  uint64_t every_bytes = 0;
  SyncTaskKind task = SyncTaskKind::None;
  wire::Duration interval;  // the timed tasks' period

  friend bool operator==(const SyncPlan&, const SyncPlan&) = default;
};

SyncPlan sync_plan(const FsyncPolicy& policy);

struct RedexFileConfig {
  std::optional<uint64_t> retention_max_events;
  // Keep the newest events whose payload lengths plus 20 bytes each add up to at most this.
  std::optional<uint64_t> retention_max_bytes;
  // Drop events stamped more than this many nanoseconds before now.
  std::optional<uint64_t> retention_max_age_ns;
  std::optional<ReplicationConfig> replication;
  std::optional<std::string> blob_adapter_id;
  FsyncPolicy fsync;
  uint64_t heap_capacity_hint = 0;  // memory files: initial heap capacity, capped at 64 MiB
  bool persistent = false;
  // Carried with the configuration for its maker; nothing in the store reads them.
  uint64_t extra_count = 0;
  std::shared_ptr<const void> extra_handle;
};

}  // namespace qel::redex
