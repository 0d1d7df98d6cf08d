#pragma once
// Running confirmed operator verbs.
//
// `run_action` hands one verb to the runtime through the console's client: an admin verb as its
// admin command (a failure is sent on the status channel as "{verb} failed — {error}"), an ICE
// verb through the ICE pipeline, which reports its own refusals there. Success sends nothing; its
// effect shows in the next state copy and the AUDIT ring.
//
// `CommandQueue` runs them one at a time in the order the operator confirmed them, so a cordon
// followed by an uncordon reaches the runtime in that order: `submit` appends and returns at
// once; one task at a time drains the queue, spawned when a verb finds none running. Each such
// task's handle goes to the in-flight list (finished ones are dropped from it then), which the
// shutdown waits on. Thread-safe.

#include "drox/src/action_record.hpp"
#include "drox/src/in_flight.hpp"
#include "drox/src/status_channel.hpp"
#include "src/adapter/qel/behavior/drox/client.hpp"
#include "src/runtime/task.hpp"

#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qel::drox {

// The admin command of an admin verb (not for ICE verbs).
grivix::AdminEvent admin_event_for(const ActionRecord& action);
// The ICE action of an ICE verb (the flush is cluster-wide).
grivix::IceAction ice_action_for(const ActionRecord& action);

asio::awaitable<void> run_action(std::shared_ptr<const DroxClient> client, ActionRecord action,
                                 std::shared_ptr<StatusChannel> status);

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  using Spawner = std::function<runtime::JoinHandle<void>(asio::awaitable<void>)>;

  CommandQueue(std::shared_ptr<const DroxClient> client, std::shared_ptr<StatusChannel> status,
               std::shared_ptr<InFlightCommands> in_flight, Spawner spawn);

  void submit(ActionRecord action);

 private:
  asio::awaitable<void> drain();

  const std::shared_ptr<const DroxClient> client_;
  const std::shared_ptr<StatusChannel> status_;
  const std::shared_ptr<InFlightCommands> in_flight_;
  const Spawner spawn_;
  std::mutex mu_;
  std::deque<ActionRecord> queue_;  // guarded by mu_
  bool draining_ = false;           // guarded by mu_: a task is draining the queue
};

}  // namespace qel::drox
