#pragma once
// A node's sensing side without sockets, for the delivery receive path and the sensing tick: the
// node's own tables (sensing on, a sensing root) on a manual clock, a sensing context whose sends
// are recorded, and a producer whose deliveries it can sign. Header-only, so the fuzz targets
// share it. Single-threaded: one test drives it.
//
//   SensingReceiver node;
//   const auto d = node.producer.sign(node.producer.reading("temp", 0));
//   node.deliver(d);                         // one 0x0C03 packet from the producer, paced
//   node.sent                                // what the node sent, in order

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "tests/support/test_keys.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::test {

inline const sensing::Key32 kSensingRoot{0x52};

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
    tables = mesh::NodeTables::create(config, keys->node_id(), clock).value();
    (void)tables->identity.bindings->bind_first(producer.id(), producer.keys->entity_id());
    ctx = mesh::SensingContext{
        .node_id = keys->node_id(),
        .clock = &clock,
        .settings = mesh::SensingSettings{.enabled = config.sensing_enabled,
                                          .max_interval = config.sensing_interval_cap,
                                          .multiplier = config.continuity_multiplier,
                                          .root = kSensingRoot},
        .sensing = tables->sensing,
        .keypair = keys,
        .bindings = tables->identity.bindings,
        .limiter = tables->requests.limiter,
        .authority = tables->authority,
        .generation = tables->capabilities.generation,
        .send = [this](uint64_t to, uint64_t stream_id, uint16_t subprotocol, std::span<const uint8_t> event) {
          sent.push_back(SentEvent{to, stream_id, subprotocol, std::vector<uint8_t>(event.begin(), event.end())});
        },
        .candidates = mesh::CandidateTables{.index = tables->capabilities.index,
                                            .services = tables->capabilities.local.services,
                                            .bindings = tables->identity.bindings,
                                            .peers = tables->liveness.peers,
                                            .book = tables->addresses.book,
                                            .routes = tables->routes.state},
        .audience_notifier = tables->org_routing.registration_notifier,
    };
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
  std::shared_ptr<mesh::NodeTables> tables;
  mesh::SensingContext ctx;
  std::vector<SentEvent> sent;
};

}  // namespace qel::test
