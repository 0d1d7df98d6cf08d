#pragma once
// What the console keeps of its in-process Grivix runtime, and the one place where that runtime
// is assembled around the started node.
//
// Start-up hands `assemble_grivix` the node, the operator key, the operator-signature policy and
// the two identical configurations (one for the event loop, one for the executor). It starts the
// runtime (event loop and executor, a fresh instance id, the operator policy; no sinks or hooks)
// on the current asynchronous runtime and returns the published-state holder that the UI tick and
// the stream tasks copy, the stream poll period, the console's client handle (the operator key,
// the node and the runtime's handles; quorum 1), the registry where the daemons this process hosts
// register, and the runtime itself (its task handles among them), which lives until the process
// ends. The registry's observer is the console's event sink: each daemon's lifecycle event is
// offered to the runtime's source channel without waiting, so a registered daemon shows in the
// published state after the loop's next pass. Nothing is cancelled at shutdown: the runtime's
// tasks end with the asynchronous runtime.

#include "src/adapter/qel/drox_client/client.hpp"
#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/daemon_registry.hpp"
#include "src/adapter/qel/grivix/operator_policy.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <functional>
#include <memory>

namespace qel::drox {

// How often the stream tasks copy the published state.
inline constexpr wire::Duration kStreamPeriod = wire::Duration::from_millis(100);

struct GrivixRuntimeInputs {
  std::shared_ptr<mesh::MeshNode> node;
  std::shared_ptr<const identity::EntityKeypair> operator_key;
  grivix::OperatorPolicy policy;
  grivix::GrivixConfig loop_config;
  grivix::GrivixConfig executor_config;
};

struct GrivixLink {
  std::shared_ptr<grivix::PublishedSnapshot> state;
  wire::Duration stream_period = kStreamPeriod;
  std::shared_ptr<const DroxClient> client;  // none only from a test's assembler
  std::shared_ptr<grivix::DaemonRegistry> daemons;  // none only from a test's assembler
  std::shared_ptr<const void> held;          // the runtime's handles and task handles
};

using GrivixAssembler = std::function<GrivixLink(GrivixRuntimeInputs inputs, const Clock& clock)>;

// The console's assembly (see above). Runs on a thread of the asynchronous runtime, whose clock
// `clock` is.
GrivixLink assemble_grivix(GrivixRuntimeInputs inputs, const Clock& clock);

}  // namespace qel::drox
