#pragma once
// The console's row tables, shared between the tasks that fill them and the UI that draws and
// exports them: four bounded rings (LOGS, AUDIT, FAILURES, qRPC) and the BLOBS index.
//
// A ring is a queue of rows behind its own mutex with a row limit: `push` drops the oldest row
// when the ring holds its limit, so rows leave strictly in arrival order and a reader always sees
// at most `limit` rows, oldest first. Readers get independent copies, made after the lock is let
// go (the lock covers only taking the rows' shared handles); no lock is held across a wait, and
// no code holds two of these locks at once. `evicted` counts the rows pushed out at the
// limit (the LOGS footer's dropped count reads it).
//
// The BLOBS index is a plain list that its writer replaces whole; readers copy it.
//
// LOGS, AUDIT and FAILURES rows are the runtime's own published records, BLOBS rows the blob
// store's listing. Thread-safe.

#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "src/adapter/qel/grivix/journals.hpp"
#include "wire/src/mutex.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::drox {

using grivix::AuditRow;
using grivix::FailureRow;
using grivix::LogLine;

// One observed mesh RPC call.
struct RpcCallRow {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct InFlight {
    friend bool operator==(const InFlight&, const InFlight&) = default;
  };
  struct Err {
    std::string error;
    friend bool operator==(const Err&, const Err&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };

  uint64_t ts_ms = 0;
  uint64_t caller = 0;
  uint64_t callee = 0;
  std::string method;
  uint32_t latency_ms = 0;
  uint32_t req_bytes = 0;
  uint32_t resp_bytes = 0;
  std::variant<Ok, InFlight, Err, Timeout> status;
  friend bool operator==(const RpcCallRow&, const RpcCallRow&) = default;
};

using dataforts::BlobRow;

template <typename Row>
class Ring {
 public:
  Ring(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}  // NOLINT(implicit)

  size_t limit() const { return limit_; }

  void push(Row row) {
    auto shared = std::make_shared<const Row>(std::move(row));
    std::shared_ptr<const Row> dropped;  // freed after the lock is let go
    wire::MutexLock lock(mu_);
    if (rows_.size() >= limit_) {
      dropped = std::move(rows_.front());
      rows_.pop_front();
      ++evicted_;
    }
    rows_.push_back(std::move(shared));
  }

  // Every row, oldest first.
  std::vector<Row> copy() const { return recent(limit_); }

  // The newest min(n, size) rows, oldest first.
  std::vector<Row> recent(size_t n) const {
    // Only the row handles are taken under the lock; the rows themselves (immutable once pushed)
    // are copied after it, so a writer never waits for a whole copy.
    std::vector<std::shared_ptr<const Row>> held;
    {
      wire::MutexLock lock(mu_);
      const size_t take = std::min(n, rows_.size());
      held.assign(rows_.end() - static_cast<std::ptrdiff_t>(take), rows_.end());
    }
    std::vector<Row> out;
    out.reserve(held.size());
    for (const auto& row : held) out.push_back(*row);
    return out;
  }

  size_t size() const {
    wire::MutexLock lock(mu_);
    return rows_.size();
  }

  uint64_t evicted() const {
    wire::MutexLock lock(mu_);
    return evicted_;
  }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Row>> rows_;  // guarded by mu_
  uint64_t evicted_ = 0;                         // guarded by mu_
};

inline constexpr size_t kLogsLimit = 5000;

// A copy of a full ring is one buffer of several hundred kilobytes, made several times a second.
// Left to its defaults, the allocator maps a fresh region for each such buffer and unmaps it when
// freed (and hands a freed top of the heap back at once), so every copy pays page faults for its
// whole size: a few copies in a hundred then take milliseconds instead of a fraction of one.
// Raising the mapping and trimming thresholds keeps those buffers in the heap, reused from one
// copy to the next. Process-wide; the console sets it once at start-up, before any thread runs.
inline void keep_ring_copies_in_heap() {
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
inline constexpr size_t kAuditLimit = 2000;
inline constexpr size_t kFailuresLimit = 2000;
inline constexpr size_t kRpcLimit = 5000;
inline constexpr size_t kBlobsLimit = 5000;

using LogRing = Ring<LogLine>;
using AuditRing = Ring<AuditRow>;
using FailureRing = Ring<FailureRow>;
using RpcRing = Ring<RpcCallRow>;

class BlobIndex {
 public:
  void replace(std::vector<BlobRow> rows) {
    wire::MutexLock lock(mu_);
    rows_ = std::move(rows);
  }
  std::vector<BlobRow> copy() const {
    wire::MutexLock lock(mu_);
    return rows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<BlobRow> rows_;  // guarded by mu_
};

// The tables start-up creates and shares with the App and the stream tasks.
struct Rings {
  std::shared_ptr<LogRing> logs = std::make_shared<LogRing>(kLogsLimit);
  std::shared_ptr<AuditRing> audit = std::make_shared<AuditRing>(kAuditLimit);
  std::shared_ptr<FailureRing> failures = std::make_shared<FailureRing>(kFailuresLimit);
  std::shared_ptr<RpcRing> rpc_calls = std::make_shared<RpcRing>(kRpcLimit);
  std::shared_ptr<BlobIndex> blobs = std::make_shared<BlobIndex>();
};

}  // namespace qel::drox
