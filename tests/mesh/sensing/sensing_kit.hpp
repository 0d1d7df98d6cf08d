// Helpers for the sensing tests that run real nodes in a mesh kit: a sensor with a fixed reading,
// entity keys bound all round, and what a node's sensing tables say it received or serves.
#pragma once

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "tests/support/mesh_kit.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qel::mesh::sensing_kit {

// Reads the same duration in every window.
class FixedSensor final : public sensing::Sensor {
 public:
  explicit FixedSensor(wire::Duration reading) : reading_(reading) {}
  std::optional<sensing::SensorReading> read(const sensing::WindowRequest&) override {
    return sensing::SensorReading::duration(reading_);
  }

 private:
  wire::Duration reading_;
};

// Every node of the kit knows every other's entity key, as verified announcements would bind them.
inline void bind_all_entities(qel::test::MeshKit& kit) {
  for (size_t a = 0; a < kit.size(); ++a) {
    for (size_t b = 0; b < kit.size(); ++b) {
      if (a != b) (void)kit.node(a).tables()->identity.bindings->bind_first(kit.id(b), kit.node(b).entity_id());
    }
  }
}

// How many deliveries of `k` a node has taken in order (its newest sequence number + 1).
inline size_t deliveries_received(const sensing::SensingTables& tables, const sensing::SensingKey& k) {
  const auto latest = tables.delivery->latest(k);
  return latest ? latest->seq + 1 : 0;
}

// Whether a node serves `k` to the peer `who`.
inline bool serves_peer(const sensing::SensingTables& tables, const sensing::SensingKey& k, uint64_t who) {
  return tables.table->subscriber_entry(k, sensing::SensingSubscriber::peer(who)).has_value();
}

}  // namespace qel::mesh::sensing_kit
