#pragma once
// A node's sensing side without sockets, for the delivery receive path and the sensing tick: the
// table groups the sensing side reads (sensing on, a sensing root) on a manual clock, with no node
// around them, a sensing context over them whose sends are recorded, and a producer whose
// deliveries it can sign. Header-only, so the fuzz targets share it. Single-threaded: one test
// drives it.
//
//   SensingReceiver node;
//   const auto d = node.producer.sign(node.producer.reading("temp", 0));
//   node.deliver(d);                         // one 0x0C03 packet from the producer, paced
//   node.sent                                // what the node sent, in order

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "tests/support/test_keys.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

inline const sensing::Key32 kSensingRoot{0x52};

// Puts into a relay's table an interest in `name` of `node`'s streams, relayed for `node` itself
// (the active subscriber), as a relayed kind 0 interest leaves it.
inline void relay_interest(sensing::RelayState& relay, uint64_t node, const std::string& name) {
  const sensing::SensingInterest interest{
      .name = name, .target = sensing::SensingTarget::for_node(node), .owner_root = kSensingRoot};
  relay.interests.emplace(
      std::pair{interest.name, sensing::sensing_interest_key(interest)},
      sensing::ControlledInterest{.record = sensing::InterestRecord{.interest = interest, .org_key = kSensingRoot},
                                  .active = {node}});
}

// One event the node sent.
struct SentEvent {
  uint64_t to = 0;
  uint64_t stream_id = 0;
  uint16_t subprotocol = 0;
  std::vector<uint8_t> bytes;
};

// A serving node's identity: signs deliveries of its streams.
struct SensingProducer {
  explicit SensingProducer(uint8_t seed)
      : keys(std::make_shared<const identity::EntityKeypair>(
            identity::EntityKeypair::from_signing_key(testing::key_of(seed)))) {}

  uint64_t id() const { return keys->node_id(); }

  sensing::SensingInterest interest(const std::string& name = "temp") const {
    return sensing::SensingInterest{.name = name, .target = sensing::SensingTarget::for_node(id()),
                                    .owner_root = kSensingRoot};
  }
  sensing::SensingKey key(const std::string& name = "temp") const {
    return sensing::SensingKey{name, sensing::sensing_interest_key(interest(name)), id()};
  }

  // A reading (kind 0, status 0, 7 ms) of stream `name` at (epoch, seq), revision 0, 1 s apart.
  sensing::UnsignedDelivery reading(const std::string& name, uint64_t seq, uint64_t epoch = 5) const {
    return sensing::UnsignedDelivery{.interest_key = key(name).interest_key,
                                     .node = id(),
                                     .epoch = epoch,
                                     .name = name,
                                     .status = 0,
                                     .kind = sensing::DeliveryKind{0, 0},
                                     .reading = wire::Duration::from_millis(7),
                                     .seq = seq,
                                     .interval = wire::Duration::from_secs(1),
                                     .owner_root = kSensingRoot};
  }
  // A registration (kind 5, status 2) at `interval`.
  sensing::UnsignedDelivery registration(const std::string& name, uint64_t seq, wire::Duration interval,
                                         uint64_t epoch = 5) const {
    sensing::UnsignedDelivery d = reading(name, seq, epoch);
    d.kind = sensing::DeliveryKind{sensing::DeliveryKind::kRegistration, 0};
    d.status = 2;
    d.reading.reset();
    d.interval = interval;
    return d;
  }

  sensing::SensingDelivery sign(sensing::UnsignedDelivery d) const {
    return sensing::sign_sensing_attestation(*keys, std::move(d)).value();
  }

  std::shared_ptr<const identity::EntityKeypair> keys;
};

// The table groups a node's sensing side reads, each built by its own factory as a node builds it
// (the session tables only because the address book is built over them).
struct SensingNodeTables {
  SensingNodeTables(mesh::MeshNodeConfig config_in, uint64_t node_id_in, const Clock& clock)
      : config(std::move(config_in)),
        node_id(node_id_in),
        sessions(mesh::SessionTables::create()),
        identity(identity::IdentityTables::create()),
        capabilities(behavior::CapabilityTables::create(clock)),
        sensing(mesh::sensing_tables_for(config, node_id, capabilities.local.version)),
        liveness(mesh::LivenessTables::create(config, clock, {}, {})),
        addresses(mesh::AddressTables::create(node_id, clock, mesh::derive(config).address_book_ttl_ns,
                                              config.advertised_addr, sessions.table)),
        routes(mesh::RouteTables::create(node_id, clock)),
        authority(mesh::AuthorityTables::create(config.replay_config())),
        org_routing(mesh::OrgRoutingTables::create(authority, clock)),
        requests(mesh::RequestTables::create()) {}

  mesh::SensingGroups groups() const {
    return mesh::SensingGroups{.sensing = sensing,
                               .identity = identity,
                               .capabilities = capabilities,
                               .authority = authority,
                               .org_routing = org_routing,
                               .requests = requests,
                               .liveness = liveness,
                               .addresses = addresses,
                               .routes = routes};
  }

  mesh::MeshNodeConfig config;
  uint64_t node_id;
  mesh::SessionTables sessions;
  identity::IdentityTables identity;
  behavior::CapabilityTables capabilities;
  sensing::SensingTables sensing;
  mesh::LivenessTables liveness;
  mesh::AddressTables addresses;
  mesh::RouteTables routes;
  mesh::AuthorityTables authority;
  mesh::OrgRoutingTables org_routing;
  mesh::RequestTables requests;
};

class SensingReceiver {
 public:
  explicit SensingReceiver(const std::function<void(mesh::MeshNodeConfig&)>& configure = {})
      : keys(std::make_shared<const identity::EntityKeypair>(
            identity::EntityKeypair::from_signing_key(testing::key_of(0x33)))),
        producer(0x44) {
    auto config = mesh::console_config(std::array<uint8_t, 32>{7});
    config.sensing_enabled = true;
    config.sensing_owner_root = kSensingRoot;
    if (configure) configure(config);
    tables = std::make_shared<SensingNodeTables>(config, keys->node_id(), clock);
    (void)tables->identity.bindings->bind_first(producer.id(), producer.keys->entity_id());
    ctx = mesh::SensingContext::of(
        keys->node_id(), clock, config, tables->groups(), keys,
        [this](uint64_t to, uint64_t stream_id, uint16_t subprotocol, std::span<const uint8_t> event) {
          sent.push_back(SentEvent{to, stream_id, subprotocol, std::vector<uint8_t>(event.begin(), event.end())});
        });
  }

  uint64_t id() const { return keys->node_id(); }
  sensing::SensingStats& stats() { return *tables->sensing.stats; }

  // One 0x0C03 packet of `events` from `sender` (the producer by default) on `stream_id`.
  void deliver_events(const std::vector<std::vector<uint8_t>>& events, uint64_t stream_id = 0x0C03,
                      uint64_t sender = 0) {
    std::vector<wire::SharedBytes> shared;
    for (const auto& e : events) shared.push_back(wire::SharedBytes::copy_of(e));
    mesh::receive_sensing_deliveries(ctx, sender ? sender : producer.id(), stream_id, shared);
  }
  void deliver(const sensing::SensingDelivery& d, uint64_t stream_id = 0x0C03, uint64_t sender = 0) {
    deliver_events({sensing::sensing_record_encode(d).value()}, stream_id, sender);
  }

  // Subscribes `who` to the stream at `interval` for `ttl`.
  sensing::UpsertOutcome subscribe(const sensing::SensingKey& key, const sensing::SensingSubscriber& who,
                                   wire::Duration interval, wire::Duration ttl = wire::Duration::from_secs(30)) {
    return tables->sensing.table->upsert_subscription(key, who, interval, ttl, kSensingRoot, clock.now());
  }

  ManualClock clock;
  std::shared_ptr<const identity::EntityKeypair> keys;
  SensingProducer producer;
  std::shared_ptr<SensingNodeTables> tables;
  mesh::SensingContext ctx;
  std::vector<SentEvent> sent;
};

}  // namespace qel::test
