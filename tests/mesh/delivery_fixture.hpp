#pragma once
// A node's tables and the delivery handles over them, with a session to one peer, and
// receivers that record what reaches them.

#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh::test {

inline constexpr uint64_t kSelfNode = 0x5E1F;
inline constexpr uint64_t kPeerNode = 0x2001;

// Events from byte vectors, each in a block of its own.
inline std::vector<wire::SharedBytes> events_of(const std::vector<std::vector<uint8_t>>& bytes) {
  std::vector<wire::SharedBytes> out;
  for (const auto& b : bytes) out.push_back(wire::SharedBytes::copy_of(b));
  return out;
}

struct RecordingSubscriber final : SubscriberSink {
  void deliver(const SubscriberDelivery& d) override {
    std::lock_guard lock(mu);
    seen.push_back(d);
  }
  std::vector<SubscriberDelivery> got() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<SubscriberDelivery> seen;
};

struct RecordingStreamSink final : StreamSink {
  void deliver(const StreamDelivery& d) override {
    std::lock_guard lock(mu);
    seen.push_back(d);
  }
  std::mutex mu;
  std::vector<StreamDelivery> seen;
};

struct DeliveryFixture {
  explicit DeliveryFixture(const std::function<void(MeshNodeConfig&)>& configure = {}) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    if (configure) configure(config);
    tables = NodeTables::create(std::move(config), kSelfNode, m.clock).value();
    session = qel::test::MeshKit::install_session(*tables, kPeerNode, v4(2), keys.a);
    refs = DeliveryRefs::of(*tables);
  }
  ~DeliveryFixture() { m.rt.shutdown(); }

  qel::test::ManualRuntime m;
  std::shared_ptr<NodeTables> tables;
  qel::test::SessionPair keys = qel::test::make_session_pair(0xABCD, 4);
  std::shared_ptr<wire::PeerSession> session;
  DeliveryRefs refs;
};

}  // namespace qel::mesh::test
