#pragma once
// What the node programs of the separate-process tests share (tests/*/probes): a mesh node on
// 127.0.0.1 with an identity made from a seed byte, its "ready" line, and the "peer {id} {key}
// {address}" command that dials another of them. Header only: the programs link the node's
// libraries, not the test support library.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/probe_lines.hpp"
#include "wire/src/bug.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qel::test {

// A started node on 127.0.0.1 (an ephemeral port) with the console's configuration for the
// pre-shared key whose bytes count up from `psk_first`, its identity from `seed_byte`; `configure`
// may change the configuration first.
template <typename Configure>
std::shared_ptr<mesh::MeshNode> start_probe_node(runtime::Runtime& rt, uint8_t seed_byte, uint8_t psk_first,
                                                 Configure configure) {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(psk_first + i);
  std::array<uint8_t, wire::kEd25519SeedLen> seed{};
  seed.fill(seed_byte);
  auto made = rt.block_on([&]() -> asio::awaitable<mesh::MeshNode::CreateResult> {
    mesh::MeshNodeConfig config = mesh::console_config(psk);
    config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
    configure(config);
    co_return co_await mesh::MeshNode::create(
        identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed)), std::move(config));
  }());
  if (!made) bug("node failed to build: {}", made.error().text());
  std::shared_ptr<mesh::MeshNode> node = std::move(*made);
  rt.block_on([node]() -> asio::awaitable<void> {
    node->start();
    co_return;
  }());
  return node;
}

// The first line a program writes, once it takes commands: "ready {node id hex} {noise static key
// hex} {address}".
inline void probe_ready(const mesh::MeshNode& node) {
  answer(fmt::format("ready {:x} {} {}", node.node_id(), wire::hex_encode(node.noise_static().public_key),
                     node.local_addr().text()));
}

// The "peer {id} {key} {address}" command, its words read from `in`: dials that node and answers
// "peer ok" (the dial installed its session), "peer ok shared {session id hex}" (it gave way to the
// node's own dial, which this node answered meanwhile: the two share that session) or "peer failed
// {text}".
inline void probe_dial(runtime::Runtime& rt, mesh::MeshNode& node, std::istream& in) {
  std::string id, key, addr;
  in >> id >> key >> addr;
  const auto k = key_of(key);
  const auto a = wire::SocketAddr::parse(addr);
  if (!k || !a || id.empty() || id.size() > 16 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    answer("peer failed bad arguments");
    return;
  }
  const uint64_t peer = std::stoull(id, nullptr, 16);
  auto dialed = rt.block_on([&]() -> asio::awaitable<Result<mesh::SessionInstallResult, adapter::AdapterError>> {
    co_return co_await node.connect(*k, peer, wire::PeerAddr::direct(*a));
  }());
  if (!dialed) {
    answer("peer failed " + dialed.error().text());
  } else {
    if (dialed->installed) {
      answer("peer ok");
    } else if (dialed->session_id) {
      answer(fmt::format("peer ok shared {:x}", *dialed->session_id));
    } else {
      answer("peer failed not installed");
    }
  }
}

}  // namespace qel::test
