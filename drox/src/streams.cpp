/*
 * Copies new log lines, audit entries and failures out of the runtime's published state into the
 * console's rings. Each `Follower` pairs a ring and counters with a selector that picks its row
 * list out of a snapshot, a filter, and its own `StreamCursor` watermark. `follow` runs one
 * interval timer and, on each tick, offers a snapshot not seen last tick to every follower in
 * argument order. The public stream functions return the awaitable of `follow`, so the rings,
 * counters and state stay alive in that coroutine's frame for its whole run.
 */
#include "drox/src/streams.hpp"

#include "src/runtime/time.hpp"

#include <algorithm>
#include <utility>

namespace qel::drox {
namespace {

// One stream's ring, counters, rows and filter, with its watermark.
template <typename Row, typename Select, typename Pass>
struct Follower {
  std::shared_ptr<Ring<Row>> ring;
  std::shared_ptr<StreamCounters> counters;
  Select select;
  Pass pass;
  // Each follower keeps its own watermark, so the three streams in `console_streams` advance on
  // their own.
  StreamCursor cursor;

  void take(const grivix::GrivixStateSnapshot& snapshot) {
    uint64_t gaps = 0;
    std::vector<Row> fresh = cursor.take(select(snapshot), pass, gaps);
    // Relaxed adds are enough, since the counters are tallies read on their own.
    if (gaps != 0) counters->gaps.fetch_add(gaps, std::memory_order_relaxed);
    for (Row& row : fresh) ring->push(std::move(row));
    // `delivered` counts only rows that passed the filter; refused rows raise the watermark but
    // are not counted.
    counters->delivered.fetch_add(fresh.size(), std::memory_order_relaxed);
  }
};

template <typename Row, typename Select, typename Pass>
Follower<Row, Select, Pass> follower(std::shared_ptr<Ring<Row>> ring, std::shared_ptr<StreamCounters> counters,
                                     Select select, Pass pass) {
  // The cursor starts at watermark 0, so a record with sequence number 0 is never taken.
  return Follower<Row, Select, Pass>{std::move(ring), std::move(counters), std::move(select), std::move(pass), {}};
}

// Every stream on one tick. A snapshot already looked at holds nothing new: it is skipped.
template <typename... Followers>
asio::awaitable<void> follow(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                             Followers... followers) {
  // The period goes through `stream_tick`, so it is never under 1 ms, and Burst runs missed ticks
  // back to back.
  runtime::Interval interval(stream_tick(period).to_nanos(), runtime::MissedTick::Burst);
  std::shared_ptr<const grivix::GrivixStateSnapshot> seen;
  for (;;) {
    co_await interval.tick();
    auto snapshot = state->load();
    // Compares snapshot pointers: an unchanged publication is skipped without walking any rows.
    if (snapshot == seen) continue;
    (followers.take(*snapshot), ...);
    // `seen` also keeps the last snapshot alive until a newer one replaces it.
    seen = std::move(snapshot);
  }
}

auto log_rows() {
  // The selectors return references into the snapshot, which `follow` holds for the whole `take`.
  return [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<LogLine>& { return s.logs; };
}
auto audit_rows() {
  return [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<AuditRow>& { return s.audit; };
}
auto failure_rows() {
  return [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<FailureRow>& { return s.failures; };
}
auto every_failure() {
  return [](const FailureRow&) { return true; };
}

}  // namespace

bool LogFilter::passes(const LogLine& line) const {
  // An unset daemon or node filter lets every line through.
  if (daemon && line.daemon != daemon) return false;
  if (node && line.node != node) return false;
  // 255 turns the level filter off; otherwise a line at level 3 passes `min_level` 3 and fails 4.
  return min_level == 255 || line.level >= min_level;
}

bool AuditFilter::passes(const AuditRow& row) const {
  // With an operator filter set, the row must list that operator among its signers.
  if (operator_id && std::find(row.operators.begin(), row.operators.end(), *operator_id) == row.operators.end()) {
    return false;
  }
  // Both ends are inclusive: with a range of 100 to 200, a row at 200 passes and one at 201 fails.
  if (ts_range && (row.ts_ms < ts_range->first || row.ts_ms > ts_range->second)) return false;
  return !ice_only || row.command.is_ice();
}

wire::Duration stream_tick(wire::Duration period) {
  // A zero or sub-millisecond period becomes 1 ms.
  return std::max(period, wire::Duration::from_millis(1));
}

asio::awaitable<void> log_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                 std::shared_ptr<LogRing> ring, std::shared_ptr<StreamCounters> counters,
                                 LogFilter filter) {
  // The filter is captured by value, so later changes to the caller's filter do not reach the
  // task.
  return follow(std::move(state), period,
                follower(std::move(ring), std::move(counters), log_rows(),
                         [filter](const LogLine& l) { return filter.passes(l); }));
}

asio::awaitable<void> audit_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                   std::shared_ptr<AuditRing> ring, std::shared_ptr<StreamCounters> counters,
                                   AuditFilter filter) {
  return follow(std::move(state), period,
                follower(std::move(ring), std::move(counters), audit_rows(),
                         [filter](const AuditRow& r) { return filter.passes(r); }));
}

asio::awaitable<void> failure_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                     std::shared_ptr<FailureRing> ring, std::shared_ptr<StreamCounters> counters) {
  return follow(std::move(state), period, follower(std::move(ring), std::move(counters), failure_rows(), every_failure()));
}

asio::awaitable<void> console_streams(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                      ConsoleStreamRings rings) {
  // One generic accept-all predicate serves all three row types.
  const auto all = [](const auto&) { return true; };
  // The three followers share one timer and one last-seen snapshot.
  return follow(std::move(state), period, follower(std::move(rings.logs), std::move(rings.log_counters), log_rows(), all),
                follower(std::move(rings.audit), std::move(rings.audit_counters), audit_rows(), all),
                follower(std::move(rings.failures), std::move(rings.failure_counters), failure_rows(), all));
}

}  // namespace qel::drox
