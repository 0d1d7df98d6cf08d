#pragma once
// A replicated channel's coordinator: the node's role for the channel, the transitions it allows,
// and the causal capability tag that advertises the node's participation.
//
// Transitions (from, to, events), anything else is refused:
//   Stopped → Follower 0 (start); Follower → Candidate 1 (leader lost); Candidate → Leader 2
//   (elected); Candidate → Follower 3 (another member elected); Leader → Stopped 4 or 6;
//   Follower → Stopped 5; Candidate → Stopped 7; any but Stopped → Stopped 8 (shutdown or wrong
//   channel); Leader → Follower 9 (stepped down for a better leader). Stopped → Stopped with 8 is
//   a no-op.
// Entering Leader from Candidate, or Follower from Stopped, sets the tag at the current causal
// position; entering Stopped clears it. A failed tag call leaves the role changed and reports the
// node's error (a failed clear is counted in stats word 8).
//
// Thread-safety: `step` calls are serialised by an asynchronous lock held across the tag call;
// the role sits behind a short mutex never held across a wait, so `role` answers while a step
// waits for the node. The observer is called with the step lock held.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/redex/replication_config.hpp"
#include "src/adapter/qel/redex/replication_stats.hpp"
#include "src/runtime/semaphore.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qel::redex {

enum class ReplicationRole : uint8_t { Leader = 0, Follower = 1, Candidate = 2, Stopped = 3 };

// The reasons a transition is requested with.
namespace role_event {
inline constexpr uint8_t kStart = 0;
inline constexpr uint8_t kLeaderLost = 1;
inline constexpr uint8_t kElected = 2;
inline constexpr uint8_t kOtherElected = 3;
inline constexpr uint8_t kLeaderStop = 4;
inline constexpr uint8_t kFollowerLeaves = 5;
inline constexpr uint8_t kLeaderLeaves = 6;
inline constexpr uint8_t kCandidateLeaves = 7;
inline constexpr uint8_t kShutdown = 8;
inline constexpr uint8_t kSteppedDown = 9;
}  // namespace role_event

// The event for leaving `role` towards Stopped: Leader 6, Follower 5, Candidate 7, Stopped 8.
uint8_t leaving_event(ReplicationRole role);

// What the coordinator asks of the node: advertise or withdraw its causal tag.
class CoordinatorNode {
 public:
  virtual ~CoordinatorNode() = default;
  virtual asio::awaitable<Status<adapter::AdapterError>> set_causal_tag(uint64_t tag_id, uint64_t position) = 0;
  virtual asio::awaitable<Status<adapter::AdapterError>> clear_causal_tag(uint64_t tag_id) = 0;
};

// "causal:" + the tag id as 16 lowercase hex digits + ":" + the position in decimal.
std::string causal_tag_text(uint64_t tag_id, uint64_t position);

struct StepResult {
  enum class Kind : uint8_t { Transitioned, NoOp, Refused, TagFailure };

  Kind kind = Kind::NoOp;
  ReplicationRole from = ReplicationRole::Stopped;
  ReplicationRole to = ReplicationRole::Stopped;
  std::optional<uint8_t> event;  // Refused: none when no transition at all joins the two roles
  adapter::AdapterError error;   // TagFailure

  friend bool operator==(const StepResult&, const StepResult&) = default;
};

// Kinds: 0 Stopped → Follower, 1 Follower or Candidate → Stopped, 2 Candidate → Leader,
// 3 Leader → Follower, 4 Leader → Stopped, 5 Stopped → Leader (not reachable).
struct TransitionRecord {
  uint64_t kind = 0;
  uint64_t tag_id = 0;
  MonoTime at;
};

class ReplicationCoordinator {
 public:
  using Observer = std::function<void(const TransitionRecord&)>;

  // Stopped, causal position 0, no observer.
  ReplicationCoordinator(const ReplicationConfig& config, uint64_t tag_id, std::shared_ptr<CoordinatorNode> node,
                         std::shared_ptr<ReplicationStats> stats, const Clock& clock);

  asio::awaitable<StepResult> step(ReplicationRole target, uint8_t event);
  ReplicationRole role() const;

  uint64_t causal_position() const noexcept { return causal_position_.load(); }
  // Raises the position to `position` when that is higher; it never goes down.
  void raise_causal_position(uint64_t position) noexcept;

  void set_observer(Observer observer);

  uint64_t tag_id() const noexcept { return tag_id_; }
  bool retain_on_apply_error() const noexcept { return retain_on_apply_error_; }
  const std::shared_ptr<ReplicationStats>& stats() const noexcept { return stats_; }

 private:
  const bool retain_on_apply_error_;
  const uint64_t tag_id_;
  const std::shared_ptr<CoordinatorNode> node_;
  const std::shared_ptr<ReplicationStats> stats_;
  const Clock* const clock_;
  std::atomic<uint64_t> causal_position_{0};
  runtime::Semaphore step_lock_{1};

  mutable wire::SharedMutex observer_mu_;
  Observer observer_ QEL_GUARDED_BY(observer_mu_);

  mutable wire::Mutex role_mu_;
  ReplicationRole role_ QEL_GUARDED_BY(role_mu_) = ReplicationRole::Stopped;
};

}  // namespace qel::redex
