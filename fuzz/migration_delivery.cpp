// Migration messages delivered to the nodes of one migration: a source hosting the daemon, an
// orchestrator and a target, each a daemon-migration handler taking messages as the node's
// migration delivery hands them over, with the answers routed among the three (answers for any
// other node are dropped). Nothing may crash; every answer a handler gives decodes; and a node
// outside the migration cannot move the daemon: when every injected message comes from that
// stranger, the daemon ends hosted on exactly one node with its state and head link unchanged —
// on the target exactly when the orchestrator's own request ran with a record, a daemon with state
// and a factory on the target, on the source otherwise.
//
// Input: a setup byte (bit 0 the daemon's identity sealed for the target instead of a fallback
// identity on the target; bit 1 the target's factory registered; bit 2 the orchestrator's record;
// bits 3-7 the daemon's state, that many kilobytes), then at most 24 steps, each an op byte:
//   bits 0-1  0: the orchestrator's TakeSnapshot to the source (the real request)
//             1: a message (piece) to a node from a sender; 2: the same with bytes 1-8 (the daemon
//             origin) set to the daemon's; 3: time passes (u16 seconds) and every node sweeps
//   bits 2-3  the receiving node: source, orchestrator, target (3: target)
//   bits 4-5  the sender: source, orchestrator, target, stranger
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/grivix/migration_handler.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/identity_envelope.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/codec/fixed.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using grivix::AuthorizedOrchestrators;
using grivix::DaemonFactoryRegistration;
using grivix::DaemonHost;
using grivix::DaemonRegistry;
using grivix::DaemonSnapshot;
using grivix::MigrationHandlerConfig;
using grivix::MigrationIdentityTransport;
using identity::EntityKeypair;
using lifecycle::MigrationMessage;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSource = 1;
constexpr uint64_t kOrchestrator = 2;
constexpr uint64_t kTarget = 3;
constexpr uint64_t kStranger = 9;
constexpr std::array<uint64_t, 3> kNodes = {kSource, kOrchestrator, kTarget};
constexpr std::array<uint64_t, 4> kSenders = {kSource, kOrchestrator, kTarget, kStranger};
constexpr int kMaxSteps = 24;
constexpr int kMaxDeliveries = 512;
constexpr uint64_t kThrough = 12;

const EntityKeypair& daemon_key() {
  static const EntityKeypair k = EntityKeypair::from_signing_key(testing::key_of(0x71));
  return k;
}
const wire::X25519Keypair& target_x25519() {
  static const wire::X25519Keypair k = wire::X25519Keypair::from_secret(testing::key_of(0x72).seed());
  return k;
}

// Seals for the target's X25519 key and opens with it.
struct SealingForTarget final : MigrationIdentityTransport {
  Result<std::optional<EntityKeypair>, std::string> unseal_snapshot(const DaemonSnapshot& s) override {
    std::array<uint8_t, 32> binding{};
    s.head_link.store(binding.data());
    auto opened = s.identity_envelope->open(binding, identity::derive_origin_hash(s.entity_key), target_x25519());
    if (!opened) return opened.error().text();
    return std::optional<EntityKeypair>(std::move(*opened));
  }
  std::optional<std::array<uint8_t, 32>> target_public_key(uint64_t node) override {
    if (node != kTarget) return std::nullopt;
    return target_x25519().public_key;
  }
};

struct MigrationNode {
  std::shared_ptr<DaemonRegistry> registry;
  std::shared_ptr<grivix::MigrationHandler> handler;
};

struct MigrationScene {
  ManualClock clock;
  std::array<MigrationNode, 3> nodes;
  uint64_t origin = daemon_key().origin_hash();
  std::size_t state_len = 0;
  int deliveries = 0;

  lifecycle::CausalLink head() const { return lifecycle::CausalLink{origin, 0, kThrough, 0x77}; }

  explicit MigrationScene(uint8_t setup) : state_len(static_cast<std::size_t>(setup >> 3) * 1000) {
    const bool sealed = setup & 1;
    auto transport = std::make_shared<SealingForTarget>();
    for (std::size_t i = 0; i < kNodes.size(); ++i) {
      MigrationHandlerConfig config;
      config.local_node = kNodes[i];
      if (kNodes[i] == kSource) config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator}};
      if (sealed) config.identity_transport = transport;
      auto registry = std::make_shared<DaemonRegistry>(clock);
      nodes[i] = MigrationNode{registry, std::make_shared<grivix::MigrationHandler>(registry, clock, std::move(config))};
    }
    if (!nodes[0].registry->register_host(std::make_shared<DaemonHost>(
            DaemonHost::Fields{daemon_key(), std::make_unique<qel::testing::StatefulProcess>(state_len), {}, head(), kThrough}))) {
      __builtin_trap();
    }
    if (setup & 2) {
      std::optional<EntityKeypair> fallback;
      if (!sealed) fallback = daemon_key();
      nodes[2].handler->target().table().register_factory(
          origin, DaemonFactoryRegistration{[] { return std::make_unique<qel::testing::StatefulProcess>(0); }, fallback, kOrchestrator});
    }
    if (setup & 4) nodes[1].handler->add_record(origin, kSource, kTarget);
  }

  // Hands `bytes` to node `to` (an index) from `from`, and every answer on to its node in turn.
  void send(std::size_t to, uint64_t from, Bytes bytes) {
    std::deque<std::tuple<std::size_t, uint64_t, Bytes>> queue;
    queue.emplace_back(to, from, std::move(bytes));
    while (!queue.empty() && deliveries < kMaxDeliveries) {
      auto [t, f, b] = std::move(queue.front());
      queue.pop_front();
      ++deliveries;
      for (lifecycle::OutboundMessage& m : nodes[t].handler->deliver(b, f)) {
        if (!MigrationMessage::decode(m.bytes)) __builtin_trap();  // a handler's own answer decodes
        for (std::size_t i = 0; i < kNodes.size(); ++i) {
          if (kNodes[i] == m.destination) queue.emplace_back(i, kNodes[t], std::move(m.bytes));
        }
      }
    }
  }

  // Where the daemon is hosted, and whether its state and head link are what the source began with.
  struct Hosting {
    int hosts = 0;
    std::optional<std::size_t> where;
    bool intact = true;
  };
  Hosting hosting() const {
    Hosting h;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto host = nodes[i].registry->get(origin);
      if (!host) continue;
      ++h.hosts;
      h.where = i;
      const auto fields = host->lock();
      const auto* process = dynamic_cast<const qel::testing::StatefulProcess*>(fields->process.get());
      if (!process || process->state != Bytes(state_len, qel::testing::StatefulProcess::kFill)) h.intact = false;
      if (fields->head_link != head()) h.intact = false;
    }
    return h;
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(data, size);
  const uint8_t setup = in.u8();
  MigrationScene m(setup);
  bool trusted_injection = false;
  bool requested = false;
  for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const std::size_t to = std::min<std::size_t>((op >> 2) & 3, 2);
    const uint64_t from = kSenders[(op >> 4) & 3];
    switch (op & 3) {
      case 0:
        requested = true;
        m.send(0, kOrchestrator, MigrationMessage{MigrationMessage::TakeSnapshot{m.origin, kTarget}}.encode().value());
        break;
      case 1:
      case 2: {
        const auto piece = in.piece();
        Bytes message(piece.begin(), piece.end());
        if ((op & 3) == 2 && message.size() >= 9) wire::store_le<uint64_t>(message.data() + 1, m.origin);
        trusted_injection |= from != kStranger;
        m.send(to, from, std::move(message));
        break;
      }
      case 3:
        m.clock.advance(std::chrono::seconds(in.le<uint16_t>()));
        for (const MigrationNode& n : m.nodes) n.handler->sweep();
        break;
    }
  }
  if (trusted_injection || m.deliveries >= kMaxDeliveries) return 0;
  const auto h = m.hosting();
  if (h.hosts != 1 || !h.intact) __builtin_trap();
  const bool completes = requested && m.state_len > 0 && (setup & 2) && (setup & 4);
  if (*h.where != (completes ? 2u : 0u)) __builtin_trap();
  return 0;
}
