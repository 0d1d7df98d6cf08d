#pragma once
// Delivery's handles over the groups it takes (sessions, addresses, delivery, identity, subnets),
// each built empty from an option record, with a session to one peer, and receivers that record
// what reaches them.

#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_install.hpp"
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

// The groups delivery takes, built empty from `config`, and delivery's handles over them.
inline DeliveryRefs delivery_refs(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock) {
  auto sessions = SessionTables::create();
  auto addresses = address_tables(config, node_id, clock, sessions);
  return DeliveryRefs{
      .node_id = node_id,
      .clock = &clock,
      .sessions = std::move(sessions),
      .addresses = std::move(addresses),
      .delivery = DeliveryTables::create(DeliveryLimits::of(config)),
      .identity = identity::IdentityTables::create(),
      .subnets = subnet_tables(config),
      .settings = DeliverySettings::of(config),
  };
}

struct DeliveryFixture {
  explicit DeliveryFixture(const std::function<void(MeshNodeConfig&)>& configure = {})
      : config(console_config(std::array<uint8_t, 32>{7})) {
    if (configure) configure(config);
    refs = delivery_refs(config, kSelfNode, m.clock);
    session = qel::test::install_session(refs.sessions, refs.addresses, m.clock, config, kPeerNode,
                                         SessionRoute::direct(v4(2)), keys.a);
  }
  ~DeliveryFixture() { m.rt.shutdown(); }

  qel::test::ManualRuntime m;
  MeshNodeConfig config;  // what the groups and settings were built from
  DeliveryRefs refs;
  qel::test::SessionPair keys = qel::test::make_session_pair(0xABCD, 4);
  std::shared_ptr<wire::PeerSession> session;
};

}  // namespace qel::mesh::test
