// What an accepted 0x0C00 announcement costs when its apply pushes a node's last entry out of the
// capability index: beside the push itself, the node-tables hook looks the node up in the binding
// table and, when it is bound, notes it for the teardown's look at its binding (a set insert). The
// index is at its bound, filled by one flooding peer, and every run's new node takes the room of
// the flood's oldest entry. Empty: no node is bound, so nothing is noted. At the limit: every
// node of the index is bound (as many bindings as the index holds entries, the made-up identities
// a key holder keeps alive through its second session), and as many other nodes wait in the set
// already.
//
// The fixture is a node's tables built without a node (no socket, no tasks) on a manual clock that
// does not move; the entries are made as the receive path makes them, untimed.
#include "bench/receive_costs/cost_case.hpp"

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/clock.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::bench {
namespace {

using behavior::CapabilityEntry;
using namespace qel::mesh;

constexpr uint64_t kBound = behavior::kCapabilityIndexMaxEntries;
constexpr uint64_t kSelf = 0x7777'0000'0000'0003ull;
constexpr uint64_t kFlooder = 0x5;                         // relays every entry
constexpr uint64_t kFilled = 0x1'0000'0000;                // the nodes a fixture starts with
constexpr uint64_t kNew = 0x2'0000'0000;                   // the nodes the runs bring
constexpr uint64_t kWaiting = 0x3'0000'0000;               // nodes already noted at the limit

void require(bool ok, const char* what) {
  if (!ok) bug("receive costs, key bindings: {}", what);
}

CapabilityEntry announced(uint64_t node) {
  CapabilityEntry e;
  e.node_id = node;
  e.version = 1;
  e.timestamp_us = 1'767'225'600'000'000ull;
  e.ttl_secs = 600;
  e.tags = {"hardware.memory_gb=64", "nat:open", "scope:region:eu", "software.os=linux"};
  e.region = "eu";
  e.signed_announcement = true;
  return e;
}

identity::EntityId key_of(uint64_t node) {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(node >> (8 * i));
  bytes[31] = 0x6b;
  return identity::EntityId(bytes);
}

struct PushOutBoundNode : CostFixture {
  explicit PushOutBoundNode(uint64_t entries) : bound_nodes(entries > 0) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x42});
    config.capability_index_max_entries = kBound;
    auto made = NodeTables::create(std::move(config), kSelf, clock);
    require(made.ok(), "tables");
    t = std::move(*made);
    for (uint64_t n = 0; n < kBound; ++n) bring(kFilled + n);
    for (uint64_t n = 0; n < entries; ++n) t->upkeep.binding_checks->note(kWaiting + n);
  }
  void bring(uint64_t node) {
    if (bound_nodes) t->identity.bindings->bind_first(node, key_of(node));
    require(t->capabilities.index->apply(announced(node), behavior::kNoNodeLimit, kFlooder).ok(), "fill");
  }
  void rearm(uint64_t runs) override {
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      if (bound_nodes) t->identity.bindings->bind_first(next, key_of(next));
      batch.push_back(announced(next++));
    }
    at = 0;
  }
  void run(uint64_t) override {
    require(t->capabilities.index->apply(std::move(batch[at++]), behavior::kNoNodeLimit, kFlooder).value() ==
                behavior::ApplyOutcome::Inserted,
            "a new node takes the room of the oldest");
  }
  ManualClock clock;
  std::shared_ptr<NodeTables> t;
  bool bound_nodes;
  uint64_t next = kNew;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

const RegisterCost kPushOutBoundNode{{"0x0C00 accepted, index apply: pushes out a bound node",
                                      "key bindings, and nodes noted for the teardown", kBound,
                                      [](uint64_t entries) -> std::unique_ptr<CostFixture> {
                                        return std::make_unique<PushOutBoundNode>(entries);
                                      }}};

}  // namespace
}  // namespace qel::bench
