#pragma once
// Running confirmed operator verbs.
//
// `submit_action` hands one verb to the runtime through the console's client: an admin verb as
// its admin command (a failure is sent on the status channel as "{verb} failed — {error}"), an
// ICE verb through the ICE pipeline, which reports its own refusals there. A command the runtime
// took and then refused (a freeze in effect, a cooldown, signatures) is reported from its audit
// row: the queue watches the published audit rows until the command's row is there and sends
// "{verb} refused — {code}: {message}" ("ICE {verb} refused — ..." for an ICE verb). A command
// the runtime accepted sends nothing; its effect shows in the next state copy and the AUDIT ring.
// The runtime audits every command it took, however long a loaded machine makes it take, so the
// watch gives up only once the row can no longer appear (the published rows no longer reach back
// to it) or after kRefusalWatch, which bounds a watch whose row never comes.
//
// `CommandQueue` runs them one at a time in the order the operator confirmed them, so a cordon
// followed by an uncordon reaches the runtime in that order: `submit` appends and returns at
// once; one task at a time drains the queue, spawned when a verb finds none running; each
// submitted command joins the audit watch, one task watching every command awaited. Each such
// task's handle goes to the in-flight list (finished ones are dropped from it then), which the
// shutdown waits on. Thread-safe.

#include "drox/src/action_record.hpp"
#include "drox/src/in_flight.hpp"
#include "drox/src/status_channel.hpp"
#include "src/adapter/qel/drox_client/client.hpp"
#include "src/runtime/task.hpp"

#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::drox {

// The longest a command task watches the audit rows for its command's outcome.
inline constexpr Nanos kRefusalWatch = std::chrono::seconds(60);

// The admin command of an admin verb (not for ICE verbs).
grivix::AdminEvent admin_event_for(const ActionRecord& action);
// The ICE action of an ICE verb (the flush is cluster-wide).
grivix::IceAction ice_action_for(const ActionRecord& action);

// A command handed to the runtime, for the watch on its audit row.
struct SubmittedCommand {
  grivix::AdminEvent command;   // as the runtime audits it (an ICE verb as its committed form)
  std::string verb;             // "cordon", "ICE freeze_cluster", ...
  uint64_t audited_before = 0;  // the newest audit sequence number before it was submitted
};

// Hands the verb to the runtime; a failure to do so goes to the status channel and gives none.
asio::awaitable<std::optional<SubmittedCommand>> submit_action(std::shared_ptr<const DroxClient> client,
                                                               ActionRecord action,
                                                               std::shared_ptr<StatusChannel> status);
// The submitted command's audit row in `state`: the first row above `audited_before` with the same
// command; none when it is not there yet.
const grivix::AuditRow* audit_row_of(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted);
// The refusal text of the submitted command's audit row in `state` (the first row above
// `audited_before` with the same command), none when it is not there yet or was not refused;
// `audited` says whether the row is there.
std::optional<std::string> refusal_text(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted,
                                        bool& audited);
// Whether the submitted command's audit row can still appear in `state`: the published rows, oldest
// first, still reach back to the first row audited after it was submitted.
bool audit_row_may_appear(const grivix::GrivixStateSnapshot& state, const SubmittedCommand& submitted);
// submit_action without the result.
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
  // Adds a submitted command to the audit watch, starting the watch task when none runs.
  void watch(SubmittedCommand submitted);
  asio::awaitable<void> watch_audit();

  struct Watched {
    SubmittedCommand command;
    Nanos waited{0};
  };

  const std::shared_ptr<const DroxClient> client_;
  const std::shared_ptr<StatusChannel> status_;
  const std::shared_ptr<InFlightCommands> in_flight_;
  const Spawner spawn_;
  std::mutex mu_;
  std::deque<ActionRecord> queue_;  // guarded by mu_
  bool draining_ = false;           // guarded by mu_: a task is draining the queue
  std::vector<Watched> watched_;    // guarded by mu_: commands whose audit row is awaited
  bool watching_ = false;           // guarded by mu_: a task is watching the audit rows
};

}  // namespace qel::drox
