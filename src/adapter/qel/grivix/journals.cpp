/*
 * Implements the failure list's copy-on-write append and the journal append helpers. Each helper
 * reads the wall clock once, builds the row, and offers it to the sink.
 */
#include "src/adapter/qel/grivix/journals.hpp"

#include "src/adapter/qel/grivix/ice.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <mutex>

namespace qel::grivix {

void FailureList::push(FailureRow row) {
  wire::MutexLock lock(mu_);
  std::vector<FailureRow> next;
  next.reserve(std::min(rows_.size() + 1, kCap));
  // A full list drops its oldest rows. At 256 rows, skip is 1, so the list stays at 256.
  const std::size_t skip = rows_.size() >= kCap ? rows_.size() - kCap + 1 : 0;
  for (std::size_t i = skip; i < rows_.size(); ++i) next.push_back(rows_[i]);
  next.push_back(std::move(row));
  // A new vector replaces the old one, so readers already holding the previous rows keep an
  // unchanged snapshot.
  rows_ = SharedRows<FailureRow>(std::move(next));
}

SharedRows<FailureRow> FailureList::rows() const {
  wire::ReaderLock lock(mu_);
  return rows_;
}

GrivixJournals::GrivixJournals(const Clock& clock, uint64_t local_node) : clock_(&clock), local_node_(local_node) {}

void GrivixJournals::append_admin_audit(AdminEvent command, std::vector<uint64_t> operators, AuditOutcome outcome) {
  const uint64_t ts_ms = wall_millis(*clock_);
  AuditRow& row = audit.push(AuditRow{std::move(command), std::move(operators), std::move(outcome), 0, ts_ms, false});
  // The flag is set on the kept row after push, so touched() discards any view built before the
  // change.
  if (audit_sink && audit_sink(row)) {
    row.forwarded = true;
    audit.touched();
  }
}

void GrivixJournals::append_log_line(std::optional<uint64_t> daemon, std::string message, uint8_t level) {
  const uint64_t ts_ms = wall_millis(*clock_);
  LogLine& line = logs.push(LogLine{daemon, local_node_, std::move(message), 0, ts_ms, false, level});
  if (log_sink && log_sink(line)) {
    line.forwarded = true;
    logs.touched();
  }
}

void GrivixJournals::record_failure(std::string source, std::string reason) {
  const uint64_t ts_ms = wall_millis(*clock_);
  // Without a counter the row is dropped and neither the sink nor the list sees it.
  if (!failure_seq) return;
  // fetch_add returns the previous value, so the first failure gets number 1.
  FailureRow row{std::move(source), std::move(reason), failure_seq->fetch_add(1) + 1, ts_ms};
  if (failure_sink) (void)failure_sink(row);
  if (failures) failures->push(std::move(row));
}

}  // namespace qel::grivix
