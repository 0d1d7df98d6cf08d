/*
 * Turns confirmed operator verbs into runtime commands and follows each one to its audit row.
 * submit_action maps an ActionRecord to an admin command or an ICE request, notes the newest audit
 * sequence seen before sending, and returns both as a SubmittedCommand. CommandQueue passes
 * actions through one drain task at a time. Each command it submits joins one shared watch task,
 * which polls the published audit rows and reports refusals on the status channel. Both tasks are
 * started through the injected Spawner and added to the in-flight list. They share state only
 * under mu_, through the draining_ and watching_ flags.
 */
#include "drox/src/command_task.hpp"

#include "src/runtime/time.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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
      // A drain with no window gets a default-constructed Duration, while entering maintenance
      // passes the optional window through unchanged.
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
    // Reached for the ICE verbs, which ice_action_for handles instead.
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
    // The flush is always cluster-wide; the record's node is not used here.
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

namespace {

// The newest audit sequence number in the published state (0 when nothing was audited).
uint64_t newest_audit_seq(const DroxClient& client) {
  const auto snapshot = client.state->load();
  // Reads the last published row, so the rows are taken to be in ascending sequence order, as
  // audit_row_of and audit_row_may_appear also assume.
  return snapshot->audit.size() == 0 ? 0 : snapshot->audit[snapshot->audit.size() - 1].seq;
}

Nanos audit_watch_period(const DroxClient& client) {
  // Sets a 10 ms floor on the poll period: a stream period of 2 ms polls every 10 ms, and a zero
  // period cannot spin the watch task.
  return std::max(client.stream_period.to_nanos(), Nanos(std::chrono::milliseconds(10)));
}

}  // namespace

const grivix::AuditRow* audit_row_of(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted) {
  // Scans oldest first and takes the first match, so of two equal commands the one submitted
  // earlier claims the lower row.
  for (const grivix::AuditRow& row : state.audit) {
    if (row.seq > submitted.audited_before && row.command == submitted.command) return &row;
  }
  return nullptr;
}

namespace {

std::optional<std::string> refusal_of(const grivix::AuditRow& row, const SubmittedCommand& submitted) {
  // Only a Rejected outcome yields text; an accepted row gives none, and the watch stays silent
  // for it.
  if (const auto* refused = std::get_if<grivix::AuditOutcome::Rejected>(&row.outcome.body)) {
    return fmt::format("{} refused — {}: {}", submitted.verb, refused->code, refused->message);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal_text(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted,
                                        bool& audited) {
  const grivix::AuditRow* row = audit_row_of(state, submitted);
  // Set even when the row was accepted, so a caller can tell "not there yet" from "there and
  // accepted".
  audited = row != nullptr;
  return row ? refusal_of(*row, submitted) : std::nullopt;
}

bool audit_row_may_appear(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted) {
  // With audited_before 40 the command's row is at least 41; once the oldest published row is 42
  // or later, row 41 is no longer published and the watch gives up. An empty row list still allows
  // the row to appear.
  return state.audit.size() == 0 || state.audit[0].seq <= submitted.audited_before + 1;
}

asio::awaitable<std::optional<SubmittedCommand>> submit_action(std::shared_ptr<const DroxClient> client,
                                                               ActionRecord action,
                                                               std::shared_ptr<StatusChannel> status) {
  // Arguments of the awaited calls are named locals: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  SubmittedCommand submitted;
  // Read before sending, so the command's own row is the first matching one above this number.
  submitted.audited_before = newest_audit_seq(*client);
  if (!is_ice_verb(action.verb)) {
    grivix::AdminEvent command = admin_event_for(action);
    const std::string_view verb = admin_verb_name(command);
    // Copied before the command is moved into the call, so the watch compares against the value
    // that was sent.
    submitted.command = command;
    submitted.verb = std::string(verb);
    auto sent = co_await submit_admin_command(client, std::move(command), verb);
    if (!sent) {
      status->send(fmt::format("{} failed — {}", verb, sent.error().text()));
      co_return std::nullopt;
    }
    co_return submitted;
  }
  grivix::IceRequest request{ice_action_for(action), grivix::wall_millis(*client->clock)};
  const std::string_view verb = ice_verb_name(request.action);
  // The audit shows an ICE action in its admin-event form, so the watch matches on that form.
  submitted.command = request.action.to_admin_event();
  submitted.verb = fmt::format("ICE {}", verb);
  StatusSink sink = [status](std::string text) { status->send(std::move(text)); };
  // The ICE pipeline reports its own failures through the sink, and its outcome is not checked
  // here, so an ICE verb is always returned for watching.
  co_await submit_ice_action(std::move(client), std::move(request), verb, std::move(sink));
  co_return submitted;
}

asio::awaitable<void> run_action(std::shared_ptr<const DroxClient> client, ActionRecord action,
                                 std::shared_ptr<StatusChannel> status) {
  co_await submit_action(std::move(client), std::move(action), std::move(status));
}

CommandQueue::CommandQueue(std::shared_ptr<const DroxClient> client, std::shared_ptr<StatusChannel> status,
                           std::shared_ptr<InFlightCommands> in_flight, Spawner spawn)
    : client_(std::move(client)), status_(std::move(status)), in_flight_(std::move(in_flight)), spawn_(std::move(spawn)) {}

void CommandQueue::submit(ActionRecord action) {
  {
    wire::MutexLock lock(mu_);
    queue_.push_back(std::move(action));
    // A drain task that is already running will reach this action. Setting draining_ under the
    // same lock as the push keeps it to one drain task at a time.
    if (draining_) return;
    draining_ = true;
  }
  // Spawned only after the lock is released.
  in_flight_->add(spawn_(drain()));
}

asio::awaitable<void> CommandQueue::drain() {
  // Keeps the queue alive for as long as this task runs.
  const auto self = shared_from_this();
  for (;;) {
    ActionRecord next;
    {
      wire::MutexLock lock(mu_);
      if (queue_.empty()) {
        // Cleared under the same lock that submit pushes under, so an action pushed after this
        // point finds draining_ false and starts a new task; no action is left without a drain
        // task.
        draining_ = false;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The submission keeps the confirmed order; watching for the runtime's verdict does not hold
    // the next command back.
    auto submitted = co_await submit_action(client_, std::move(next), status_);
    // A failed submission was already reported by submit_action and is not watched.
    if (submitted) watch(std::move(*submitted));
  }
}

void CommandQueue::watch(SubmittedCommand submitted) {
  {
    wire::MutexLock lock(mu_);
    watched_.push_back(Watched{std::move(submitted), Nanos(0)});
    if (watching_) return;
    watching_ = true;
  }
  in_flight_->add(spawn_(watch_audit()));
}

asio::awaitable<void> CommandQueue::watch_audit() {
  const auto self = shared_from_this();
  // Computed once per task. The same period is both the sleep between passes and the amount each
  // pass adds to a command's waited time.
  const Nanos period = audit_watch_period(*client_);
  for (;;) {
    // One snapshot per pass, loaded before mu_ is taken.
    const auto state = client_->state->load();
    std::vector<std::string> refusals;
    bool done = false;
    {
      wire::MutexLock lock(mu_);
      // Oldest submission first: equal commands are audited in the order they were submitted, so
      // the row one of them takes is not the row of any equal command submitted after it.
      for (auto w = watched_.begin(); w != watched_.end();) {
        if (const grivix::AuditRow* row = audit_row_of(*state, w->command)) {
          if (auto text = refusal_of(*row, w->command)) refusals.push_back(std::move(*text));
          for (auto later = std::next(w); later != watched_.end(); ++later) {
            if (later->command.command == w->command.command) {
              // This row is now taken, so an equal command submitted later must match a row above
              // it. Raising its audited_before to this row's seq makes audit_row_of skip this row.
              later->command.audited_before = std::max(later->command.audited_before, row->seq);
            }
          }
          w = watched_.erase(w);
          continue;
        }
        // Counts passes rather than wall time: at a 10 ms period, a command is dropped on the
        // 6001st pass without its row, when waited first exceeds 60 s.
        w->waited += period;
        if (!audit_row_may_appear(*state, w->command) || w->waited > kRefusalWatch) {
          w = watched_.erase(w);
        } else {
          ++w;
        }
      }
      if (watched_.empty()) watching_ = false;
      // Decided under the lock together with watching_, so a watch() call after this point sees
      // false and spawns a fresh task.
      done = !watching_;
    }
    // Sent only after the lock is released.
    for (std::string& text : refusals) status_->send(std::move(text));
    if (done) co_return;
    co_await runtime::sleep(period);
  }
}

}  // namespace qel::drox
