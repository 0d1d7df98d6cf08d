#include "drox/src/command_task.hpp"

#include "wire/src/bug.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel::drox {

grivix::AdminEvent admin_event_for(const ActionRecord& a) {
  using E = grivix::AdminEvent;
  switch (a.verb) {
    case OperatorVerb::RestartAllDaemons:
      return E{E::RestartAllDaemons{a.node}};
    case OperatorVerb::Cordon:
      return E{E::Cordon{a.node}};
    case OperatorVerb::Uncordon:
      return E{E::Uncordon{a.node}};
    case OperatorVerb::Drain:
      return E{E::Drain{a.node, a.window.value_or(wire::Duration())}};
    case OperatorVerb::EnterMaintenance:
      return E{E::EnterMaintenance{a.node, a.window}};
    case OperatorVerb::ExitMaintenance:
      return E{E::ExitMaintenance{a.node}};
    case OperatorVerb::ClearAvoidList:
      return E{E::ClearAvoidList{a.node}};
    case OperatorVerb::InvalidatePlacement:
      return E{E::InvalidatePlacement{a.node}};
    case OperatorVerb::DropReplicas:
      return E{E::DropReplicas{a.node, a.chains}};
    default:
      bug("verb {} is not an admin verb", static_cast<int>(a.verb));
  }
}

grivix::IceAction ice_action_for(const ActionRecord& a) {
  using I = grivix::IceAction;
  switch (a.verb) {
    case OperatorVerb::FreezeCluster:
      return I{I::FreezeCluster{a.ttl}};
    case OperatorVerb::ThawCluster:
      return I{I::ThawCluster{}};
    case OperatorVerb::ForceRestartDaemon:
      return I{I::ForceRestartDaemon{grivix::DaemonRef{a.daemon, a.daemon_name}}};
    case OperatorVerb::FlushAvoidLists:
      return I{I::FlushAvoidLists{grivix::AvoidScope{grivix::AvoidScope::Global{}}}};
    case OperatorVerb::KillMigration:
      return I{I::KillMigration{a.migration}};
    case OperatorVerb::ForceEvictReplica:
      return I{I::ForceEvictReplica{a.chain, a.node}};
    case OperatorVerb::ForceCutover:
      return I{I::ForceCutover{a.chain, a.node}};
    default:
      bug("verb {} is not an ICE verb", static_cast<int>(a.verb));
  }
}

asio::awaitable<void> run_action(std::shared_ptr<const DroxClient> client, ActionRecord action,
                                 std::shared_ptr<StatusChannel> status) {
  // Arguments of the awaited calls are named locals: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  if (!is_ice_verb(action.verb)) {
    grivix::AdminEvent command = admin_event_for(action);
    const std::string_view verb = admin_verb_name(command);
    auto sent = co_await submit_admin_command(client, std::move(command), verb);
    if (!sent) status->send(fmt::format("{} failed — {}", verb, sent.error().text()));
    co_return;
  }
  grivix::IceRequest request{ice_action_for(action), grivix::wall_millis(*client->clock)};
  const std::string_view verb = ice_verb_name(request.action);
  StatusSink sink = [status](std::string text) { status->send(std::move(text)); };
  co_await submit_ice_action(std::move(client), std::move(request), verb, std::move(sink));
}

CommandQueue::CommandQueue(std::shared_ptr<const DroxClient> client, std::shared_ptr<StatusChannel> status,
                           std::shared_ptr<InFlightCommands> in_flight, Spawner spawn)
    : client_(std::move(client)), status_(std::move(status)), in_flight_(std::move(in_flight)), spawn_(std::move(spawn)) {}

void CommandQueue::submit(ActionRecord action) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(action));
    if (draining_) return;
    draining_ = true;
  }
  in_flight_->add(spawn_(drain()));
}

asio::awaitable<void> CommandQueue::drain() {
  const auto self = shared_from_this();
  for (;;) {
    ActionRecord next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    co_await run_action(client_, std::move(next), status_);
  }
}

}  // namespace qel::drox
