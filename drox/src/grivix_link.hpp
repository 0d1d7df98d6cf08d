#pragma once
// What the console keeps of its in-process Grivix runtime, and the one place where that runtime
// is assembled around the started node.
//
// Start-up hands `assemble_grivix` the node, the operator key, the operator-signature policy and
// the two identical configurations (one for the event loop, one for the executor); it returns the
// published-state holder that the UI tick and the stream tasks copy, the stream poll period, and
// the runtime's handles (its task handles among them), which live until the process ends. Nothing
// is cancelled at shutdown: the runtime's tasks end with the asynchronous runtime.
//
// Until the runtime's event loop, executor and the console's client handle are available, the
// assembly publishes one empty state (carrying the runtime's instance id) and spawns nothing, so
// the console shows an idle cluster.

#include "src/adapter/qel/behavior/grivix/config.hpp"
#include "src/adapter/qel/behavior/grivix/operator_policy.hpp"
#include "src/adapter/qel/behavior/grivix/state_snapshot.hpp"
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
  std::shared_ptr<const void> held;  // the runtime's handles and task handles
};

using GrivixAssembler = std::function<GrivixLink(GrivixRuntimeInputs inputs, const Clock& clock)>;

// The console's assembly (see above). Runs on a thread of the asynchronous runtime.
GrivixLink assemble_grivix(GrivixRuntimeInputs inputs, const Clock& clock);

}  // namespace qel::drox
