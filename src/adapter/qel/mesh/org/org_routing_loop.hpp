#pragma once
// The organisation routing loop: the one consumer of the node's record index. A run attaches to
// the index as its owner and pulls changed rows in batches, expires rows past their deadline and
// answers the capability rows' work requests; a supervisor restarts a run that failed, with
// backoff (100 ms doubling, at most 30 s) and a budget of five failures within 300 s.
//
// At most one run per node: the routing-active flag is claimed for the run's life. The health of
// the loop is published in `OrgRoutingStateCell` (Stopped before, between and after runs). The
// loop ends on the shutdown flag and notifier; aborting its task performs the end-of-run steps
// (Stopped, the index's owner cleared, the routing-active flag released).
//
// Times: sleeps and timers read the runtime's clock; the restart history and row deadlines read
// its wall clock. The loop must run on a runtime task.

#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/org/org_capability_rows.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qel::mesh {

struct OrgRoutingState {
  enum class Kind : uint8_t { Healthy = 0, Resyncing = 1, Stopped = 2 };
  Kind kind = Kind::Stopped;
  uint64_t run_id = 0;  // Healthy, Resyncing

  static OrgRoutingState empty() { return {}; }
  static OrgRoutingState healthy(uint64_t run) { return {Kind::Healthy, run}; }
  static OrgRoutingState resyncing(uint64_t run) { return {Kind::Resyncing, run}; }
  friend bool operator==(const OrgRoutingState&, const OrgRoutingState&) = default;
};

// The published state, replaced as a whole; readers never lock.
class OrgRoutingStateCell {
 public:
  OrgRoutingStateCell() : state_(std::make_shared<const OrgRoutingState>()) {}
  OrgRoutingState load() const { return *state_.load(); }
  void publish(OrgRoutingState s) { state_.store(std::make_shared<const OrgRoutingState>(s)); }

 private:
  runtime::SwapSlot<const OrgRoutingState> state_;
};

struct RoutingStats {
  std::atomic<uint64_t> runs{0};  // the id of the latest run
  std::atomic<uint64_t> abandoned_runs{0};
  std::atomic<uint64_t> failure_streak{0};
  std::atomic<uint64_t> longest_failure_streak{0};
  std::atomic<uint64_t> forced_resyncs{0};
};

// The record index as its consumer sees it. A pull that fails (an error text) ends the run; the
// supervisor decides on a restart. The node's record index never fails a pull.
class RecordConsumer {
 public:
  virtual ~RecordConsumer() = default;
  virtual Result<PullOutcome, std::string> pull(uint64_t token, const PullRequest& request) = 0;
  virtual void set_owner(uint64_t token) = 0;
  virtual void clear_owner(uint64_t token) = 0;
  virtual std::pair<bool, uint64_t> next_deadline() const = 0;
  virtual uint64_t expire(uint64_t now) = 0;
};

class RecordIndexConsumer final : public RecordConsumer {
 public:
  explicit RecordIndexConsumer(std::shared_ptr<RecordIndex> index) : index_(std::move(index)) {}
  Result<PullOutcome, std::string> pull(uint64_t token, const PullRequest& request) override {
    return index_->pull(token, request);
  }
  void set_owner(uint64_t token) override { index_->set_owner(token); }
  void clear_owner(uint64_t token) override { index_->clear_owner(token); }
  std::pair<bool, uint64_t> next_deadline() const override { return index_->next_deadline(); }
  uint64_t expire(uint64_t now) override { return index_->expire(now); }

 private:
  std::shared_ptr<RecordIndex> index_;
};

struct OrgRoutingContext {
  std::shared_ptr<RecordConsumer> index;
  std::shared_ptr<WakeEvent> wake;  // the record index's wake-up event
  std::shared_ptr<OrgCapabilityRows> rows;
  std::shared_ptr<std::atomic<bool>> routing_active;
  std::shared_ptr<RoutingStats> stats;
  std::shared_ptr<OrgRoutingStateCell> state;
  std::shared_ptr<std::atomic<bool>> shutdown_flag;
  std::shared_ptr<runtime::Notify> shutdown;  // woken with notify_waiters
};

// Batches above this refused-pull streak back off by sleeping; at `kForcedResyncStreak` the run
// re-evaluates everything.
inline constexpr uint32_t kYieldOnlyStreak = 3;
inline constexpr uint32_t kForcedResyncStreak = 8;
inline constexpr uint32_t kRestartBudget = 5;

// 100 ms doubled per failure kept in the history, at most 30 s.
std::chrono::milliseconds restart_delay(size_t failures_kept);
// None up to a streak of 3, then 2 ms doubling per step (exponent at most 16), at most 250 ms.
std::chrono::milliseconds failure_backoff(uint32_t streak);

// The task body; returns when the loop stops.
asio::awaitable<void> org_routing_loop(OrgRoutingContext ctx);

}  // namespace qel::mesh
