#pragma once
// The stream tasks: they follow the runtime's published state and carry its new log lines, audit
// entries and failures into the console's rings, so the UI never waits on the runtime. The console
// runs the three streams as one task (`console_streams`), one timer for all three.
//
// Each task ticks with the stream period (at least 1 ms; the first tick at once, missed ticks back
// to back), looks at the published state unless it is the one it looked at last tick, and takes
// the records whose sequence number lies above its watermark, in the order the state holds them. Every such record raises the watermark (a record
// the filter refuses too); the ones that pass are pushed into the ring one by one, so a ring keeps
// the newest rows up to its limit. A record with sequence number 0 is never delivered; a record
// that leaves the runtime's state before the next tick is never seen, and the gap it leaves in the
// sequence numbers is counted.
//
// The console opens every source with its filters empty, so every record passes.

#include "drox/src/rings.hpp"
#include "src/adapter/qel/grivix/shared_rows.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::drox {

// A stream's filters, as the sources offer them.
struct LogFilter {
  std::optional<uint64_t> daemon;
  std::optional<uint64_t> node;
  uint8_t min_level = 255;  // 255: none
  bool passes(const LogLine& line) const;
};
struct AuditFilter {
  std::optional<uint64_t> operator_id;
  std::optional<std::pair<uint64_t, uint64_t>> ts_range;  // inclusive
  bool ice_only = false;
  bool passes(const AuditRow& row) const;
};

// What a stream has seen: records taken and sequence numbers it never saw.
struct StreamCounters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> gaps{0};
};

// The watermark of one stream.
class StreamCursor {
 public:
  // The records above the watermark that pass `pass`, in order; raises the watermark past every
  // record above it and adds the skipped sequence numbers to `gaps`.
  template <typename Row, typename Pass>
  std::vector<Row> take(const grivix::SharedRows<Row>& records, Pass&& pass, uint64_t& gaps) {
    std::vector<Row> out;
    uint64_t candidate = watermark_;
    for (const Row& r : records) {
      if (r.seq <= watermark_) continue;
      if (r.seq > candidate + 1) gaps += r.seq - candidate - 1;
      candidate = std::max(candidate, r.seq);
      if (pass(r)) out.push_back(r);
    }
    watermark_ = candidate;
    return out;
  }
  uint64_t watermark() const { return watermark_; }

 private:
  uint64_t watermark_ = 0;
};

// The stream period as the tasks use it: at least 1 ms.
wire::Duration stream_tick(wire::Duration period);

// The three stream tasks; none returns before the runtime ends it.
asio::awaitable<void> log_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                 std::shared_ptr<LogRing> ring, std::shared_ptr<StreamCounters> counters,
                                 LogFilter filter = {});
asio::awaitable<void> audit_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                   std::shared_ptr<AuditRing> ring, std::shared_ptr<StreamCounters> counters,
                                   AuditFilter filter = {});
asio::awaitable<void> failure_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                     std::shared_ptr<FailureRing> ring, std::shared_ptr<StreamCounters> counters);

// The three streams with empty filters, on one tick.
struct ConsoleStreamRings {
  std::shared_ptr<LogRing> logs;
  std::shared_ptr<StreamCounters> log_counters;
  std::shared_ptr<AuditRing> audit;
  std::shared_ptr<StreamCounters> audit_counters;
  std::shared_ptr<FailureRing> failures;
  std::shared_ptr<StreamCounters> failure_counters;
};
asio::awaitable<void> console_streams(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                      ConsoleStreamRings rings);

}  // namespace qel::drox
