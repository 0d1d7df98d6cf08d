#pragma once
// A running replication runtime with its two command queues: what starts, feeds and stops one
// channel's replication.
//
// `spawn` builds the runtime and starts its task on the calling thread's runtime. The channel
// stays in Stopped until `start` requests Follower (event 0); from then on its ticks heartbeat,
// elect and catch up. `deliver` queues a received message on `queue_a` without waiting (dropped
// when full or closed); a response that came in parts is joined first (`assembler`), and only
// while the runtime follows the sender and waits for that request; `shutdown` offers `Shutdown` on `queue_b` without waiting; dropping the
// last handle closes both queues, which ends the task too. Thread-safe.

#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "src/adapter/qel/redex/response_assembler.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/task.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace qel::redex {

class ReplicationChannel {
 public:
  static std::shared_ptr<ReplicationChannel> spawn(ReplicationRuntimeOptions options);

  // The configuration the channel was opened with.
  const ReplicationConfig& config() const noexcept { return config_; }

  // Stopped → Follower (event 0).
  asio::awaitable<StepResult> start();
  void set_leader(std::optional<uint64_t> leader) { runtime_->set_leader(leader); }
  // Whether the message was queued.
  bool deliver(ReplicationCommand command);
  void shutdown();

  const std::shared_ptr<ReplicationRuntime>& runtime() const noexcept { return runtime_; }
  // Joins the parts of large responses from this channel's leader.
  ResponseAssembler& assembler() noexcept { return assembler_; }
  const runtime::JoinHandle<void>& task() const noexcept { return task_; }
  ReplicationRole role() const { return runtime_->coordinator()->role(); }

  struct Private {};
  ReplicationChannel(Private, ReplicationConfig config, std::shared_ptr<ReplicationRuntime> runtime,
                     runtime::mpsc::Sender<ReplicationCommand> queue_a, runtime::mpsc::Sender<ReplicationCommand> queue_b,
                     runtime::JoinHandle<void> task)
      : config_(std::move(config)),
        runtime_(std::move(runtime)),
        queue_a_(std::move(queue_a)),
        queue_b_(std::move(queue_b)),
        task_(std::move(task)) {}

 private:
  const ReplicationConfig config_;
  std::shared_ptr<ReplicationRuntime> runtime_;
  runtime::mpsc::Sender<ReplicationCommand> queue_a_;
  runtime::mpsc::Sender<ReplicationCommand> queue_b_;
  runtime::JoinHandle<void> task_;
  ResponseAssembler assembler_{kMaxResponseBytes};
};

}  // namespace qel::redex
