#pragma once
// The console's one handle on its mesh node and its in-process Grivix runtime, shared
// (reference-counted) by the console's loop, its stream tasks and its command tasks.
//
// Reading: `snapshot` copies the published state (a lock-free load; the row lists are shared),
// `state_changes` moves whenever a tick changed the state.
//
// Admin verbs (`admin()` and `submit_admin_command`) go to the runtime's source channel as `Admin`
// events, or, when the client holds a `verifier`, as `SignedAdmin` signed by the operator key and
// stamped with the wall clock. A success returns a receipt numbered by the client's command
// counter (1, 2, ...).
//
// ICE verbs (`ice()` and `submit_ice_action`) are simulated over a copy of the published state,
// hashed, signed by the operator key and tested against `required_ice_signatures`; with a
// `verifier` the client also checks each signature against it (an operator it does not list is
// "not_authorized") and counts distinct operators. The proposal itself is then submitted as an
// `IceProposal`, so the runtime's own verification, quorum and cooldown decide and audit it.
// Without a verifier the proposal is still submitted signed; under an operator policy the runtime
// verifies it, and an ICE verb never reaches the runtime as an unsigned admin command. Refusals
// are sent on the status sink as "ICE {verb} rejected: commit failed — {error text}"; success is
// silent (the audit row shows the outcome).
//
// Submitting waits while the source channel is full; once the runtime's loop has ended every
// submission fails with "loop_closed" ("Grivix loop has exited"). Refusals the runtime decides
// (freeze, signatures, cooldown) come back only as audit rows.
//
// Thread-safe: the fields are set once at construction; the counter is atomic; any task may
// submit. The operator key must hold its secret part.

#include "src/adapter/qel/behavior/fold/aggregator_daemon.hpp"
#include "src/adapter/qel/drox_client/sdk_error.hpp"
#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/blast_radius.hpp"
#include "src/adapter/qel/grivix/event.hpp"
#include "src/adapter/qel/grivix/ice.hpp"
#include "src/adapter/qel/grivix/operator_policy.hpp"
#include "src/adapter/qel/grivix/runtime.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh {
class MeshNode;
}

namespace qel::drox {

// The verbs' names, as receipts and status texts carry them.
std::string_view admin_verb_name(const grivix::AdminEvent& command);  // "cordon", ... "freeze_cluster", ...
std::string_view ice_verb_name(const grivix::IceAction& action);      // "freeze_cluster" ... "kill_migration"

// Where refusals of ICE verbs are reported; must not wait.
using StatusSink = std::function<void(std::string)>;

struct AdminReceipt {
  std::string_view verb;  // a static name
  uint64_t seq = 0;       // the client's command counter after this command
  uint64_t operator_id = 0;
  WallTime at{};
  friend bool operator==(const AdminReceipt&, const AdminReceipt&) = default;
};

class DroxClient;

// The nine admin verbs; each submits its command (see `submit_admin_command`).
class AdminSurface {
 public:
  explicit AdminSurface(std::shared_ptr<const DroxClient> client) : client_(std::move(client)) {}

  using Outcome = asio::awaitable<Result<AdminReceipt, DroxSdkError>>;
  Outcome restart_all_daemons(uint64_t node) const;
  Outcome cordon(uint64_t node) const;
  Outcome uncordon(uint64_t node) const;
  Outcome drain(uint64_t node, wire::Duration drain_for) const;
  Outcome enter_maintenance(uint64_t node, std::optional<wire::Duration> drain_for) const;
  Outcome exit_maintenance(uint64_t node) const;
  Outcome clear_avoid_list(uint64_t node) const;
  Outcome invalidate_placement(uint64_t node) const;
  Outcome drop_replicas(uint64_t node, std::vector<uint64_t> chains) const;

 private:
  std::shared_ptr<const DroxClient> client_;
};

class DroxClient {
 public:
  struct Parts {
    std::shared_ptr<const identity::EntityKeypair> operator_key;  // must hold its secret part
    std::shared_ptr<const grivix::OperatorKeys> verifier;         // none: no client-side check
    std::shared_ptr<mesh::MeshNode> node;                          // stored only
    std::shared_ptr<grivix::PublishedSnapshot> state;
    runtime::watch::Receiver<uint64_t> state_changes;
    grivix::GrivixSource source;
    uint64_t required_ice_signatures = 1;
    wire::Duration stream_period = wire::Duration::from_millis(100);

    // The console's parts for a client of `runtime`: no verifier, quorum 1, 100 ms stream period.
    static Parts for_runtime(const grivix::GrivixRuntimeHandles& runtime,
                             std::shared_ptr<const identity::EntityKeypair> operator_key,
                             std::shared_ptr<mesh::MeshNode> node);
  };

  // `clock` (wall time for receipts, signatures and ICE requests) must outlive the client.
  DroxClient(Parts parts, const Clock& clock);

  // A copy of this client with `aggregator` attached (the counter is shared with this one).
  std::shared_ptr<DroxClient> with_aggregator(std::shared_ptr<fold::AggregatorDaemon> aggregator) const;

  // A copy of the published state.
  grivix::GrivixStateSnapshot snapshot() const { return state->clone(); }
  grivix::IceSurface ice() const { return grivix::IceSurface(*clock); }

  const std::shared_ptr<const identity::EntityKeypair> operator_key;
  const uint64_t operator_id;
  const std::shared_ptr<const grivix::OperatorKeys> verifier;
  const std::shared_ptr<mesh::MeshNode> node;
  std::shared_ptr<fold::AggregatorDaemon> aggregator;
  const std::shared_ptr<grivix::PublishedSnapshot> state;
  // The receiver of the change counter with the version it has seen; copy it to watch from a task.
  runtime::watch::Receiver<uint64_t> state_changes;
  const grivix::GrivixSource source;
  const std::shared_ptr<std::atomic<uint64_t>> command_counter;
  const uint64_t required_ice_signatures;
  const wire::Duration stream_period;
  const Clock* const clock;
};

AdminSurface admin(std::shared_ptr<const DroxClient> client);

// Submits one admin command under `verb` (see the file comment).
asio::awaitable<Result<AdminReceipt, DroxSdkError>> submit_admin_command(std::shared_ptr<const DroxClient> client,
                                                                         grivix::AdminEvent command,
                                                                         std::string_view verb);

// The ICE pipeline for one request (see the file comment); reports refusals on `status`.
asio::awaitable<void> submit_ice_action(std::shared_ptr<const DroxClient> client, grivix::IceRequest request,
                                        std::string_view verb, StatusSink status);

// The same pipeline, returning the refusal instead of reporting it.
asio::awaitable<Status<DroxSdkError>> commit_ice_action(std::shared_ptr<const DroxClient> client,
                                                        grivix::IceRequest request);

// The blast radius of `action` over `snapshot`: grivix::blast_radius, which cannot fail.
using grivix::blast_radius;

}  // namespace qel::drox
