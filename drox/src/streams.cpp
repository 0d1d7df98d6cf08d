#include "drox/src/streams.hpp"

#include "src/runtime/time.hpp"

#include <algorithm>
#include <utility>

namespace qel::drox {
namespace {

template <typename Row, typename Select, typename Pass>
asio::awaitable<void> follow(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                             std::shared_ptr<Ring<Row>> ring, std::shared_ptr<StreamCounters> counters,
                             Select select, Pass pass) {
  runtime::Interval interval(stream_tick(period).to_nanos(), runtime::MissedTick::Burst);
  StreamCursor cursor;
  for (;;) {
    co_await interval.tick();
    std::vector<Row> fresh;
    uint64_t gaps = 0;
    {
      const auto snapshot = state->load();
      fresh = cursor.take(select(*snapshot), pass, gaps);
    }
    if (gaps != 0) counters->gaps.fetch_add(gaps, std::memory_order_relaxed);
    for (Row& row : fresh) ring->push(std::move(row));
    counters->delivered.fetch_add(fresh.size(), std::memory_order_relaxed);
  }
}

}  // namespace

bool LogFilter::passes(const LogLine& line) const {
  if (daemon && line.daemon != daemon) return false;
  if (node && line.node != node) return false;
  return min_level == 255 || line.level >= min_level;
}

bool AuditFilter::passes(const AuditRow& row) const {
  if (operator_id && std::find(row.operators.begin(), row.operators.end(), *operator_id) == row.operators.end()) {
    return false;
  }
  if (ts_range && (row.ts_ms < ts_range->first || row.ts_ms > ts_range->second)) return false;
  return !ice_only || row.command.is_ice();
}

wire::Duration stream_tick(wire::Duration period) {
  return std::max(period, wire::Duration::from_millis(1));
}

asio::awaitable<void> log_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                 std::shared_ptr<LogRing> ring, std::shared_ptr<StreamCounters> counters,
                                 LogFilter filter) {
  return follow<LogLine>(
      std::move(state), period, std::move(ring), std::move(counters),
      [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<LogLine>& { return s.logs; },
      [filter](const LogLine& l) { return filter.passes(l); });
}

asio::awaitable<void> audit_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                   std::shared_ptr<AuditRing> ring, std::shared_ptr<StreamCounters> counters,
                                   AuditFilter filter) {
  return follow<AuditRow>(
      std::move(state), period, std::move(ring), std::move(counters),
      [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<AuditRow>& { return s.audit; },
      [filter](const AuditRow& r) { return filter.passes(r); });
}

asio::awaitable<void> failure_stream(std::shared_ptr<grivix::PublishedSnapshot> state, wire::Duration period,
                                     std::shared_ptr<FailureRing> ring, std::shared_ptr<StreamCounters> counters) {
  return follow<FailureRow>(
      std::move(state), period, std::move(ring), std::move(counters),
      [](const grivix::GrivixStateSnapshot& s) -> const grivix::SharedRows<FailureRow>& { return s.failures; },
      [](const FailureRow&) { return true; });
}

}  // namespace qel::drox
