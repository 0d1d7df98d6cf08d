#pragma once
// The runtime's three bounded journals that operators read, and their rows:
//
//   journal          rows kept   counter            written by
//   admin audit          256     admin_audit_seq    every admin and ICE command, with its outcome
//   runtime log        2,048     log_seq            `Log` events
//   failure list         256     shared atomic      side effects that failed (a kill-migration)
//
// Sequence numbers start at 1 and are never reused: a reader that keeps the highest `seq` it has
// seen finds every newer row (those still kept) by taking the rows above it. When a journal is
// full the oldest row goes. The audit and log counters never wrap: reaching 2^64 - 1 is a broken
// invariant and ends the process ("BUG: log_seq overflowed u64 — ..."); nothing outside the
// runtime can move them but by appending, one row at a time.
//
// Each journal may have a sink, offered a copy of every row; a sink's acknowledgement sets the
// row's `forwarded` flag (audit and log) and is otherwise ignored; a sink cannot fail the append.
// Timestamps are wall-clock milliseconds since the Unix epoch (0 before it).
//
// Threads: the audit and log journals belong to the event-loop task. The failure list and its
// counter are shared (reference-counted) and thread-safe: appends take the list's write lock,
// readers its read lock, each only to swap or copy one pointer.

#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/shared_rows.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::grivix {

// What the runtime decided about one command.
struct AuditOutcome {
  struct Accepted {  // signatures verified under the operator policy
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct Rejected {
    std::string code;     // snake_case reason: "freeze_in_effect", "not_authorized", ...
    std::string message;  // the refusal's text
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Unverified {  // applied without a signature check
    friend bool operator==(const Unverified&, const Unverified&) = default;
  };

  // In index order: 0 Accepted, 1 Rejected, 2 Unverified.
  std::variant<Accepted, Rejected, Unverified> body;

  uint8_t index() const { return static_cast<uint8_t>(body.index()); }
  bool rejected() const { return std::holds_alternative<Rejected>(body); }

  static AuditOutcome accepted() { return {Accepted{}}; }
  static AuditOutcome unverified() { return {Unverified{}}; }
  static AuditOutcome refused(std::string code, std::string message) {
    return {Rejected{std::move(code), std::move(message)}};
  }

  friend bool operator==(const AuditOutcome&, const AuditOutcome&) = default;
};

struct AuditRow {
  AdminEvent command;               // an ICE command as the admin command (tags 9 to 15) it maps to
  std::vector<uint64_t> operators;  // ids that signed, in signature order; empty when unsigned
  AuditOutcome outcome;
  uint64_t seq = 0;
  uint64_t ts_ms = 0;
  bool forwarded = false;
  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

struct LogLine {
  std::optional<uint64_t> daemon;  // the daemon that logged it
  std::optional<uint64_t> node;    // the local node, for every line this runtime appends
  std::string message;
  uint64_t seq = 0;
  uint64_t ts_ms = 0;
  bool forwarded = false;
  uint8_t level = 0;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct FailureRow {
  std::string source;  // e.g. "kill-migration:7"
  std::string reason;
  uint64_t seq = 0;
  uint64_t ts_ms = 0;
  friend bool operator==(const FailureRow&, const FailureRow&) = default;
};

// A sink takes a copy of a row and may acknowledge it with a text (which is discarded).
using AuditSink = std::function<std::optional<std::string>(const AuditRow&)>;
using LogSink = std::function<std::optional<std::string>(const LogLine&)>;
using FailureSink = std::function<std::optional<std::string>(const FailureRow&)>;

// A bounded journal that numbers its rows. `Row` has `seq`. Not thread-safe.
template <typename Row>
class SequencedJournal {
 public:
  // `counter` names the counter in the overflow report; `last_seq` is the number of the last row
  // ever appended (0 for a new journal).
  SequencedJournal(std::size_t cap, std::string_view counter, uint64_t last_seq = 0)
      : cap_(cap), counter_(counter), last_seq_(last_seq) {}

  // Numbers `row` with the next sequence number, appends it and drops the oldest rows past the
  // cap. Returns the appended row, valid until the next push.
  Row& push(Row row) {
    if (last_seq_ == std::numeric_limits<uint64_t>::max()) {
      bug("{} overflowed u64 — runaway producer or counter corruption", counter_);
    }
    row.seq = ++last_seq_;
    rows_.push_back(std::move(row));
    while (rows_.size() > cap_) rows_.pop_front();
    view_.reset();
    return rows_.back();
  }

  // The kept rows, oldest first. Built once per change and shared by every caller until the next
  // push, so taking them again costs a pointer copy.
  SharedRows<Row> rows() const {
    if (!view_) view_ = SharedRows<Row>(std::vector<Row>(rows_.begin(), rows_.end()));
    return *view_;
  }

  // Call after changing the last row in place (its `forwarded` flag).
  void touched() { view_.reset(); }

  uint64_t last_seq() const { return last_seq_; }
  std::size_t size() const { return rows_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::string_view counter_;
  uint64_t last_seq_;
  std::deque<Row> rows_;
  mutable std::optional<SharedRows<Row>> view_;
};

// The shared failure list: the newest 256 rows. Thread-safe.
class FailureList {
 public:
  static constexpr std::size_t kCap = 256;

  // Appends `row`, dropping the oldest when the list already holds `kCap` rows.
  void push(FailureRow row);
  // The rows, oldest first.
  SharedRows<FailureRow> rows() const;

 private:
  mutable wire::SharedMutex mu_;
  SharedRows<FailureRow> rows_ QEL_GUARDED_BY(mu_);  // replaced whole on every push (failures are rare)
};

// The journals of one runtime, with their counters and sinks.
class GrivixJournals {
 public:
  static constexpr std::size_t kAuditCap = 256;
  static constexpr std::size_t kLogCap = 2048;

  // Reads wall time from `clock`, which must outlive the journals. Starts with a failure list and
  // counter of its own; an owner may share others, or drop them (failures are then not kept).
  GrivixJournals(const Clock& clock, uint64_t local_node);

  // Appends one audit row for a command the runtime decided on.
  void append_admin_audit(AdminEvent command, std::vector<uint64_t> operators, AuditOutcome outcome);
  // Appends one log line from `daemon`, attributed to the local node.
  void append_log_line(std::optional<uint64_t> daemon, std::string message, uint8_t level);
  // Numbers a failure with the shared counter and keeps it in the failure list. Without a counter
  // the row is dropped; without a list it still takes a number and is offered to the sink.
  void record_failure(std::string source, std::string reason);

  SequencedJournal<AuditRow> audit{kAuditCap, "admin_audit_seq"};
  SequencedJournal<LogLine> logs{kLogCap, "log_seq"};
  std::shared_ptr<FailureList> failures = std::make_shared<FailureList>();
  // The number of the last failure recorded; wraps only after 2^64 failures.
  std::shared_ptr<std::atomic<uint64_t>> failure_seq = std::make_shared<std::atomic<uint64_t>>(0);
  AuditSink audit_sink;
  LogSink log_sink;
  FailureSink failure_sink;

 private:
  const Clock* clock_;
  uint64_t local_node_;
};

}  // namespace qel::grivix
