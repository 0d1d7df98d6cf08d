#pragma once
// The console's own mesh node and Grivix runtime: their settings, and the start-up step that
// builds them, in this order: the node's option record (the node core's console values with the
// drawn pre-shared key and the bind address), the node's fresh identity, node construction and
// start, the operator key and the operator-signature policy, the two runtime configurations with
// the local node id, then the runtime's assembly (grivix_link.hpp).
//
// The node joins no mesh (a fresh pre-shared key, no peer list) and is given no replication, blob
// transfer, migration or sensing-relay service (`ReplicationService`, `BlobTransferService`,
// `install_migration_handler`, `install_sensing_relay`); the runtime hosts no daemon, blob
// adapter, subnet gateway or aggregator. A node without peers has nothing to replicate, fetch,
// migrate or relay, so the tabs that show these show their empty states.
//
// Failures end start-up with an `ErrorReport`: a rejected option record or a failed construction
// is "the drox's mesh node failed to start: {}" holding the node error ("invalid configuration:
// {}" or "adapter error: {}"); nothing has been spawned by the console then. The operating system
// failing to give random bytes for a keypair ends the process (the key generator's FATAL line).
//
// `start_console_runtime` runs as a task of the asynchronous runtime; the node factory is a seam
// for tests.

#include "drox/src/error_report.hpp"
#include "drox/src/grivix_link.hpp"
#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/operator_policy.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_error.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/result.hpp"
#include "wire/src/socket_addr.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qel::drox {

// The node listens on the loopback address, on a port the system chooses.
inline constexpr std::string_view kBindAddress = "127.0.0.1:0";

// The mesh pre-shared key, 32 bytes from the operating system; never shown or stored.
Result<std::array<uint8_t, 32>, ErrorReport> draw_mesh_psk();
// "no system entropy for the drox's mesh PSK: {}"
ErrorReport no_entropy(const wire::RandomError& error);

// The parsed bind address, or "invalid configuration: invalid bind address: {}".
Result<wire::SocketAddr, mesh::MeshError> parse_bind_address(std::string_view text);
// "the drox's mesh bind address was rejected: {}" with the node error's text.
ErrorReport bind_rejected(const mesh::MeshError& error);
// "the drox's mesh node failed to start: {}" with the node error's text.
ErrorReport node_start_failed(const mesh::MeshError& error);

// The node's option record: the node core's console values (heartbeat 5 s, session timeout 30 s,
// 4 event-data shards, the connect scheduler on, no identity, authorities, export rules,
// directories or Noise secret), with `psk` and `bind`.
mesh::MeshNodeConfig node_settings(const std::array<uint8_t, 32>& psk, const wire::SocketAddr& bind);

// One signature for a commit; only `operator_key` registered, under its derived id; no cooldowns;
// envelopes at most 300 s old and 30 s ahead; an ICE cooldown of 300 s.
grivix::OperatorPolicy operator_policy(const identity::EntityKeypair& operator_key);

// The runtime's defaults with the local node id.
grivix::GrivixConfig grivix_settings(uint64_t local_node);

// Everything start-up keeps of the node and the runtime until the end of the run.
struct ConsoleRuntime {
  std::shared_ptr<mesh::MeshNode> node;
  uint64_t local_node_id = 0;
  std::shared_ptr<const identity::EntityKeypair> operator_key;
  grivix::OperatorPolicy policy;
  GrivixLink grivix;
};

using NodeFactory =
    std::function<asio::awaitable<mesh::MeshNode::CreateResult>(identity::EntityKeypair, mesh::MeshNodeConfig)>;

struct StartSeams {
  NodeFactory make_node;     // empty: MeshNode::create
  GrivixAssembler assemble;  // empty: assemble_grivix
};

asio::awaitable<Result<ConsoleRuntime, ErrorReport>> start_console_runtime(std::array<uint8_t, 32> psk,
                                                                           wire::SocketAddr bind,
                                                                           StartSeams seams = {});

}  // namespace qel::drox
