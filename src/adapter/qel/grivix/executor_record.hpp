#pragma once
// What the executor reports about each action: a record of its outcome for the record sink, and
// for refusals and failures a line in a bounded log ring (with a log sink of its own).
//
// Outcome tags: 0 Dispatched; 1 Failed (text, and the retry delay in ms when a retry was
// scheduled); 2 Gated (the gate's name and the time until it opens). Lines are labelled
// "action-id:{}" and numbered from 1 by a shared counter; the ring keeps the newest 256.
// Timestamps are wall-clock milliseconds since the Unix epoch (0 before it).
//
// `ExecutorLog` is thread-safe: the executor appends, readers copy (a reader/writer lock held only
// for the pop-and-push or the copy).

#include "wire/src/mutex.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace qel::grivix {

struct ActionOutcome {
  struct Dispatched {
    friend bool operator==(const Dispatched&, const Dispatched&) = default;
  };
  struct Failed {
    std::string text;
    std::optional<uint64_t> retry_after_ms;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Gated {
    std::string gate;
    std::optional<uint64_t> for_ms;
    friend bool operator==(const Gated&, const Gated&) = default;
  };

  std::variant<Dispatched, Failed, Gated> body;

  uint64_t tag() const { return body.index(); }
  friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;
};

struct ExecutorRecord {
  ActionOutcome outcome;
  std::string kind;  // the action kind's name
  uint64_t action_id = 0;
  uint64_t wall_ms = 0;
  friend bool operator==(const ExecutorRecord&, const ExecutorRecord&) = default;
};

struct ExecutorLogEntry {
  std::string label;  // "action-id:{}"
  std::string message;
  uint64_t seq = 0;
  uint64_t wall_ms = 0;
  friend bool operator==(const ExecutorLogEntry&, const ExecutorLogEntry&) = default;
};

// Keeps a record (true) or refuses it (false: counted in `records_dropped`).
using ExecutorRecordSink = std::function<bool(ExecutorRecord)>;
// Takes a line; an error text it returns is ignored.
using ExecutorLogSink = std::function<std::optional<std::string>(const ExecutorLogEntry&)>;

class ExecutorLog {
 public:
  static constexpr std::size_t kCap = 256;

  // Numbers the entry (`seq`), offers it to `sink`, then keeps it, dropping the oldest at the cap.
  void append(ExecutorLogEntry entry, const ExecutorLogSink& sink);
  // The kept entries, oldest first.
  std::vector<ExecutorLogEntry> entries() const;
  uint64_t last_seq() const { return seq_.load(std::memory_order_relaxed); }

 private:
  mutable wire::SharedMutex mu_;
  std::deque<ExecutorLogEntry> ring_;  // guarded by mu_
  std::atomic<uint64_t> seq_{0};
};

}  // namespace qel::grivix
