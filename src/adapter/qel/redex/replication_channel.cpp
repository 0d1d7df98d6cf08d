/*
 * Builds one channel's replication runtime, two bounded command queues and the task that drains
 * them, and wraps them in a shared handle; received messages go to queue A, shutdown to queue B,
 * neither waiting.
 */
#include "src/adapter/qel/redex/replication_channel.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/runtime/runtime.hpp"

namespace qel::redex {

std::shared_ptr<ReplicationChannel> ReplicationChannel::spawn(ReplicationRuntimeOptions options) {
  // Copied before `options` is moved into the runtime, so the handle can still report the
  // configuration afterwards.
  ReplicationConfig config = options.config;
  auto rt = std::make_shared<ReplicationRuntime>(std::move(options));
  auto [a_tx, a_rx] = runtime::mpsc::channel<ReplicationCommand>(kQueueACapacity);
  auto [b_tx, b_rx] = runtime::mpsc::channel<ReplicationCommand>(kQueueBCapacity);
  // The receivers move into the task, so the handle keeps only the senders.
  auto task = runtime::spawn(run_replication_runtime(rt, std::move(a_rx), std::move(b_rx)));
  return std::make_shared<ReplicationChannel>(Private{}, std::move(config), std::move(rt), std::move(a_tx), std::move(b_tx),
                                              std::move(task));
}

asio::awaitable<StepResult> ReplicationChannel::start() {
  return runtime_->coordinator()->step(ReplicationRole::Follower, role_event::kStart);
}

bool ReplicationChannel::deliver(ReplicationCommand command) {
  // False when queue A is full or closed; the command is then dropped, not retried.
  return static_cast<bool>(queue_a_.try_send(std::move(command)));
}

// The send result is discarded, so a full or closed queue B loses the shutdown request silently.
void ReplicationChannel::shutdown() { (void)queue_b_.try_send(ReplicationCommand{0, ShutdownCommand{}}); }

}  // namespace qel::redex
