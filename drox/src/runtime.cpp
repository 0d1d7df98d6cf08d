/*
 * Builds the console's own mesh node and Grivix runtime, and turns each failure on the way into an
 * `ErrorReport` with a fixed prefix. The pre-shared key comes from `draw_mesh_psk`, and the bind
 * address comes from `parse_bind_address`. `start_console_runtime` then builds the node's option
 * record from both and checks it. It creates the node through the factory seam, starts it, and
 * makes a separate operator keypair with its signature policy. Last, it hands node, key, policy
 * and two runtime configurations to the assembler seam, and everything is kept in one
 * `ConsoleRuntime`.
 */
#include "drox/src/runtime.hpp"

#include "src/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::drox {

Result<std::array<uint8_t, 32>, ErrorReport> draw_mesh_psk() {
  std::array<uint8_t, 32> psk{};
  // The key is filled in place by the system generator; on failure the generator's error text is
  // wrapped by `no_entropy`.
  if (auto drawn = wire::random_bytes(psk); !drawn) return Err{no_entropy(drawn.error())};
  return psk;
}

ErrorReport no_entropy(const wire::RandomError& error) {
  return {fmt::format("no system entropy for the drox's mesh PSK: {}", error.text())};
}

Result<wire::SocketAddr, mesh::MeshError> parse_bind_address(std::string_view text) {
  auto addr = wire::SocketAddr::parse(text);
  if (!addr) {
    // A syntax failure becomes a configuration error that carries the raw text, so the caller's
    // report shows what was typed.
    return Err{mesh::MeshError::invalid_configuration(
        fmt::format("invalid bind address: invalid socket address syntax: {}", text))};
  }
  return *addr;
}

ErrorReport bind_rejected(const mesh::MeshError& error) {
  return {fmt::format("the drox's mesh bind address was rejected: {}", error.text())};
}

ErrorReport node_start_failed(const mesh::MeshError& error) {
  return {fmt::format("the drox's mesh node failed to start: {}", error.text())};
}

mesh::MeshNodeConfig node_settings(const std::array<uint8_t, 32>& psk, const wire::SocketAddr& bind) {
  // Starts from the node core's console values for `psk`; the resets and clears below make sure
  // none of those optional fields carry over.
  mesh::MeshNodeConfig config = mesh::console_config(psk);
  config.bind_addr = bind;
  config.heartbeat_interval = wire::Duration::from_secs(5);
  config.liveness_interval = wire::Duration::from_secs(30);
  config.shard_count = 4;
  config.connect_scheduler_enabled = 1;
  config.advertised_addr.reset();
  config.identity_supplied = false;
  config.subnet_authorities.clear();
  config.subnet_export_rules.clear();
  config.node_authority_dir.reset();
  config.enrollment_dir.reset();
  config.noise_static_secret.reset();
  return config;
}

namespace {

wire::Ed25519PublicKey operator_public_key(const identity::EntityKeypair& key) {
  wire::Ed25519PublicKey out{};
  // The public key is the operator keypair's entity id bytes, copied into a fixed key array.
  const auto bytes = key.entity_id().bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

grivix::OperatorPolicy operator_policy(const identity::EntityKeypair& operator_key) {
  grivix::OperatorPolicy policy;
  policy.required_signatures = 1;
  // Exactly one operator is registered, under the keypair's node id; with `required_signatures` at
  // 1 that key alone can sign.
  policy.operators = std::make_shared<const grivix::OperatorKeys>(
      grivix::OperatorKeys{{operator_key.node_id(), operator_public_key(operator_key)}});
  // Each policy gets its own fresh, empty cooldown store.
  policy.cooldowns = std::make_shared<grivix::SharedCooldowns>();
  policy.max_envelope_age = wire::Duration::from_secs(300);
  policy.future_skew_tolerance = wire::Duration::from_secs(30);
  policy.ice_cooldown = wire::Duration::from_secs(300);
  return policy;
}

grivix::GrivixConfig grivix_settings(uint64_t local_node) { return grivix::GrivixConfig::defaults(local_node); }

asio::awaitable<Result<ConsoleRuntime, ErrorReport>> start_console_runtime(std::array<uint8_t, 32> psk,
                                                                           wire::SocketAddr bind,
                                                                           StartSeams seams) {
  using R = Result<ConsoleRuntime, ErrorReport>;
  mesh::MeshNodeConfig config = node_settings(psk, bind);
  auto identity = identity::EntityKeypair::generate();
  // The identity is already drawn, but nothing has been created or spawned yet, so an early return
  // leaves nothing running.
  if (auto checked = mesh::check_config(config); !checked) {
    co_return R(Err{node_start_failed(mesh::MeshError::invalid_configuration(checked.error().text()))});
  }
  // (No co_await inside a conditional expression: g++ 12 destroys its result twice there.)
  NodeFactory make_node = seams.make_node ? std::move(seams.make_node) : NodeFactory(mesh::MeshNode::create);
  auto created = co_await make_node(std::move(identity), std::move(config));
  // Construction errors are re-labelled as adapter failures, which gives the "adapter error" form
  // inside the start-failed report.
  if (!created) co_return R(Err{node_start_failed(mesh::MeshError::adapter_failed(created.error().text()))});

  ConsoleRuntime rt;
  rt.node = std::move(*created);
  // The node is started before its id is read and before anything else is made to hold it.
  rt.node->start();
  rt.local_node_id = rt.node->node_id();
  // The operator key is a second fresh keypair, distinct from the node identity moved into the
  // factory; the shared pointer lets `rt` and the runtime inputs hold the same key.
  rt.operator_key = std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  rt.policy = operator_policy(*rt.operator_key);

  // The inputs share the node and operator key pointers with `rt` and get two identical default
  // configurations for the local node.
  GrivixRuntimeInputs inputs{rt.node, rt.operator_key, rt.policy, grivix_settings(rt.local_node_id),
                             grivix_settings(rt.local_node_id)};
  // Needs a current runtime, so this coroutine must run as a task of it.
  const Clock& clock = runtime::Runtime::current().clock();
  rt.grivix = seams.assemble ? seams.assemble(std::move(inputs), clock) : assemble_grivix(std::move(inputs), clock);
  co_return R(std::move(rt));
}

}  // namespace qel::drox
